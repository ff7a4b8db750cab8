#include "platform/handoff.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "protocol/crash_snapshot_area.h"

namespace zq::platform {
namespace {

// A handle value that can be a file descriptor of this process.
bool IsFdValue(NativeHandleValue value) { return value <= static_cast<NativeHandleValue>(INT_MAX); }

// True when |fd| is an eventfd. Writing 8 bytes to any other kind of file
// (a regular file passed by mistake) would change it.
bool IsEventFd(int fd) {
  char target[64];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
}

}  // namespace

ScopedMappedView::ScopedMappedView(NativeHandleValue mapping, std::size_t size) {
  if (size == 0 || !IsFdValue(mapping)) return;
  const int fd = static_cast<int>(mapping);
  // Mapping past the end of the file would fault on the first read.
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < static_cast<off_t>(size)) {
    return;
  }
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return;
  data_ = static_cast<std::uint8_t*>(address);
  size_ = size;
}

ScopedMappedView::~ScopedMappedView() {
  if (data_ != nullptr) munmap(data_, size_);
}

bool SignalEvent(NativeHandleValue event) {
  if (!IsFdValue(event) || !IsEventFd(static_cast<int>(event))) return false;
  const std::uint64_t one = 1;
  for (;;) {
    const ssize_t n = write(static_cast<int>(event), &one, sizeof one);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof one);
  }
}

NativeHandleValue InheritedSnapshotArea() {
  constexpr int kSnapshotFd = protocol::kReporterSnapshotFd;
  return fcntl(kSnapshotFd, F_GETFD) >= 0 ? kSnapshotFd : kNoSnapshotArea;
}

}  // namespace zq::platform
