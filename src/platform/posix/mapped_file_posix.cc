/*
 * Opens a regular file and maps the whole of it as shared memory, keeping the outcome as a status
 * and an errno value. The constructor does the opening, locking, checking and mapping; Flush and
 * Close work on the view it leaves, and the destructor closes. FindMinidumpStream looks up a
 * stream in such a view.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "minidump/minidump_directory.h"

namespace zq::platform {

MappedFile::MappedFile(const std::string& path, bool writable) : file_(-1) {
  // O_NONBLOCK: a FIFO in place of a dump must not hold the reader; it is
  // refused below as not a regular file.
  file_ = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file_ < 0) {
    error_ = errno;
    return;
  }
  // Readers may share the file; a second writer may not.
  if (writable && flock(file_, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno;
    close(file_);
    file_ = -1;
    return;
  }
  // Set ahead of the checks so that each early return below reports a failed mapping; the
  // descriptor then stays open until Close.
  status_ = Status::kMapFailed;
  struct stat info {};
  if (fstat(file_, &info) != 0) {
    error_ = errno;
    return;
  }
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) {
    error_ = S_ISREG(info.st_mode) ? EINVAL : ENODEV;
    return;
  }
  void* view = mmap(nullptr, static_cast<std::size_t>(info.st_size),
                    PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, file_, 0);
  if (view == MAP_FAILED) {
    error_ = errno;
    return;
  }
  data_ = static_cast<std::uint8_t*>(view);
  size_ = static_cast<std::size_t>(info.st_size);
  status_ = Status::kOk;
}

MappedFile::~MappedFile() { Close(); }

bool MappedFile::Flush(std::size_t offset, std::size_t length) {
  const long page = sysconf(_SC_PAGESIZE);
  // msync needs a page-aligned start, so the range grows downwards: with 4096-byte pages, offset
  // 5000 and length 100 become start 4096 and length 1004.
  const std::size_t start = offset - offset % static_cast<std::size_t>(page);
  if (msync(data_ + start, length + (offset - start), MS_SYNC) == 0) return true;
  error_ = errno;
  return false;
}

bool MappedFile::Close() {
  bool unmapped = true;
  if (data_ != nullptr && munmap(data_, size_) != 0) {
    error_ = errno;
    unmapped = false;
  }
  // With the pointer null and the descriptor -1, a second call, such as the destructor's after an
  // explicit Close, does nothing and returns true.
  data_ = nullptr;
  if (file_ >= 0) close(file_);
  file_ = -1;
  return unmapped;
}

bool FindMinidumpStream(const MappedFile& file, std::uint32_t type, std::uint32_t* rva,
                        std::uint32_t* size, std::int32_t* error) {
  const auto found = minidump::FindStream({file.data(), file.size()}, type, nullptr);
  if (!found) {
    *error = ENOENT;
    return false;
  }
  *rva = found->rva;
  *size = found->size;
  return true;
}

}  // namespace zq::platform
