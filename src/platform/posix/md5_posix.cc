#include "platform/md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <vector>

#include "platform/file_io.h"

namespace zq::platform {

struct Md5Hasher::State {
  EVP_MD_CTX* context = nullptr;
  bool ok = false;
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  state_->ok = state_->context != nullptr &&
               EVP_DigestInit_ex(state_->context, EVP_md5(), nullptr) == 1;
}

Md5Hasher::~Md5Hasher() { EVP_MD_CTX_free(state_->context); }

bool Md5Hasher::Update(const void* data, std::size_t size) {
  if (state_->ok && size > 0) state_->ok = EVP_DigestUpdate(state_->context, data, size) == 1;
  return state_->ok;
}

std::optional<Md5Digest> Md5Hasher::Finish() {
  Md5Digest digest{};
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
      length != digest.size()) {
    state_->ok = false;
    return std::nullopt;
  }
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
    if (n == 0) break;
    if (!hasher.Update(buffer.data(), static_cast<std::size_t>(n))) return std::nullopt;
  }
  return hasher.Finish();
}

}  // namespace zq::platform
