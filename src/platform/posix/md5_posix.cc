/*
 * Computes MD5 digests with nettle, piece by piece through Md5Hasher or for a whole file through
 * Md5OfFile, which feeds its reads to a hasher. A hasher gives one digest: Finish ends its use.
 */
#include "platform/md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/md5.h>

#include <cerrno>
#include <vector>

#include "platform/file_io.h"

namespace zq::platform {

struct Md5Hasher::State {
  md5_ctx context;
  bool ok = true;
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) { md5_init(&state_->context); }

// Defaulted here, where State is complete, because unique_ptr needs the whole type to delete it.
Md5Hasher::~Md5Hasher() = default;

bool Md5Hasher::Update(const void* data, std::size_t size) {
  if (state_->ok && size > 0) {
    md5_update(&state_->context, size, static_cast<const std::uint8_t*>(data));
  }
  return state_->ok;
}

std::optional<Md5Digest> Md5Hasher::Finish() {
  if (!state_->ok) return std::nullopt;
  Md5Digest digest{};
  md5_digest(&state_->context, digest.size(), digest.data());
  // md5_digest also resets the context, so without this flag a later Update would quietly begin a
  // new hash; now both methods report failure.
  state_->ok = false;
  return digest;
}

std::optional<Md5Digest> Md5OfFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; only regular
  // files are read.
  ScopedFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Md5Hasher hasher;
  std::vector<char> buffer(kMd5ReadSize);
  for (;;) {
    const ssize_t n = read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of file. An empty file gets here on the first read and yields the MD5 of no bytes.
    if (n == 0) break;
    if (!hasher.Update(buffer.data(), static_cast<std::size_t>(n))) return std::nullopt;
  }
  return hasher.Finish();
}

}  // namespace zq::platform
