// The copy of one attachment's tail on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crashreport/report_attachments.h"

namespace zq {
namespace {

// Whether the user (the real ids of this process) could read a file of
// |info| by its permission bits.
bool ReadableByUser(const struct stat& info) {
  // Only one class of bits counts, as in the kernel's own check: the owner is judged by the owner
  // bits even when group or others have more. A file of this user with mode 0044 gives false here.
  if (info.st_uid == getuid()) return (info.st_mode & S_IRUSR) != 0;
  bool in_group = info.st_gid == getgid();
  if (!in_group) {
    gid_t groups[256];
    // The list from getgroups need not hold the primary group, so that one is compared first. On
    // failure count is -1, the loop does not run and only the primary group counts.
    const int count = getgroups(256, groups);
    for (int i = 0; i < count && !in_group; ++i) in_group = groups[i] == info.st_gid;
  }
  return (info.st_mode & (in_group ? S_IRGRP : S_IROTH)) != 0;
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

AttachmentCopy CopyAttachmentTail(const std::string& source, std::uint64_t max_bytes, const std::string& destination) {
  AttachmentCopy copy;
  copy.source = source;
  // Looked at before it is opened: opening a device can have effects of its
  // own. The open descriptor is checked again below.
  struct stat named {};
  // A failing lstat is not reported here: the open below fails in its turn and gives the reason.
  if (lstat(source.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    copy.line = S_ISLNK(named.st_mode) ? "a symbolic link: not followed, not copied"
                                       : std::string(KindOf(named.st_mode)) + ", not a regular file: not copied";
    return copy;
  }
  // The path may have changed since lstat. O_NOFOLLOW makes a link at its end fail with ELOOP,
  // O_NONBLOCK keeps a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  const Fd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) {
    copy.line = errno == ELOOP ? "a symbolic link: not followed, not copied"
                               : std::string("cannot open: ") + std::strerror(errno) + ", not copied";
    return copy;
  }
  struct stat before {};
  if (fstat(in.get(), &before) != 0) {
    copy.line = std::string("cannot read its status: ") + std::strerror(errno) + ", not copied";
    return copy;
  }
  if (!S_ISREG(before.st_mode)) {
    copy.line = std::string(KindOf(before.st_mode)) + ", not a regular file: not copied";
    return copy;
  }
  // The open above went by the effective ids; this asks the same for the real ones, which matters
  // when the two differ.
  if (!ReadableByUser(before)) {
    copy.line = "not readable by the user: not copied";
    return copy;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(before.st_size);
  // With max_bytes 30, a file of 100 bytes is copied from offset 70 and one of 20 bytes from 0, so
  // the subtraction cannot wrap.
  const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
  // O_EXCL makes an existing destination an error instead of overwriting it, so the unlink further
  // down removes only a file that this call created.
  const Fd out(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    copy.line = "cannot create the copy " + destination + ": " + std::strerror(errno);
    return copy;
  }
  std::vector<char> buffer(64u << 10);
  bool failed = false;
  // The end is fixed by the size taken before copying: what is appended meanwhile is left out.
  // copy.bytes is both the result and the read position, so it advances only after a block is
  // wholly written.
  while (copy.bytes < size - start) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - start - copy.bytes));
    const ssize_t got = pread(in.get(), buffer.data(), wanted, static_cast<off_t>(start + copy.bytes));
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the file now ends earlier than expected. That is no failure: what was copied
    // so far is kept, and the size check at the end tells of the change.
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    // write may take fewer bytes than offered, so the rest of the block is offered again from
    // where it stopped.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = write(out.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // The message is built before unlink, which can change errno.
        copy.line = "cannot write the copy " + destination + ": " + std::strerror(errno);
        // No partial copy goes up as if it were whole.
        unlink(destination.c_str());
        copy.bytes = 0;
        return copy;
      }
      written += put;
    }
    copy.bytes += static_cast<std::uint64_t>(got);
  }
  copy.stored = destination;
  copy.line = "copied the last " + std::to_string(copy.bytes) + " of " + std::to_string(size) + " bytes";
  struct stat after {};
  if (failed) {
    copy.line += ", a read failed: " + std::string(std::strerror(errno));
  } else if (fstat(in.get(), &after) == 0 && after.st_size != before.st_size) {
    copy.line += after.st_size > before.st_size ? ", it grew while copied" : ", it shrank while copied";
  }
  return copy;
}

}  // namespace zq
