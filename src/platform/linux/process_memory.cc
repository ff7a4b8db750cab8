#include "platform/linux/process_memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace zq::platform::dump {
namespace {

constexpr std::uint64_t kPageSize = 4096;
// A single call never asks for more than this (the kernel's limit is
// SSIZE_MAX; this keeps the arithmetic far from it).
constexpr std::size_t kMaxCallBytes = std::size_t{1} << 30;

// |size| cut so that |address| + |size| does not wrap past 2^64 - 1.
std::size_t ClampToAddressSpace(std::uint64_t address, std::size_t size) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - address;
  return static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
}

}  // namespace

ProcessMemory::~ProcessMemory() {
  if (mem_fd_ >= 0) close(mem_fd_);
}

std::size_t ProcessMemory::Read(std::uint64_t address, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  size = ClampToAddressSpace(address, size);
  std::size_t done = 0;
  while (done < size && !use_pread_) {
    const std::size_t want = std::min(size - done, kMaxCallBytes);
    iovec local{out + done, want};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address + done)), want};
    const ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
      use_pread_ = true;
      break;
    }
    if (n <= 0) return done;
    done += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < want) return done;  // stopped at an unreadable page
  }
  if (done < size) done += ReadWithPread(address + done, out + done, size - done);
  return done;
}

std::size_t ProcessMemory::ReadWithPread(std::uint64_t address, char* buffer, std::size_t size) {
  if (mem_fd_ < 0) {
    const std::string path = "/proc/" + std::to_string(pid_) + "/mem";
    mem_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mem_fd_ < 0) return 0;
  }
  // pread takes a signed offset: the upper half of the address space (the
  // kernel's) cannot be named and is never user memory.
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<off_t>::max();
  if (address > kMaxOffset) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxOffset - address));
  std::size_t done = 0;
  while (done < size) {
    const std::size_t want = std::min(size - done, kMaxCallBytes);
    const ssize_t n = pread(mem_fd_, buffer + done, want, static_cast<off_t>(address + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t ProcessMemory::ReadFilled(std::uint64_t address, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  size = ClampToAddressSpace(address, size);
  std::size_t done = 0, read_total = 0;
  while (done < size) {
    const std::size_t n = Read(address + done, out + done, size - done);
    done += n;
    read_total += n;
    if (done >= size) break;
    // The page at |address + done| cannot be read: zeros up to the next page.
    const std::uint64_t at = address + done;
    const std::uint64_t page_end = (at | (kPageSize - 1)) + 1;
    const std::size_t gap =
        static_cast<std::size_t>(std::min<std::uint64_t>(page_end - at, size - done));
    std::memset(out + done, 0, gap);
    done += gap;
  }
  return read_total;
}

std::string ProcessMemory::ReadString(std::uint64_t address, std::size_t max_length) {
  std::string text;
  char chunk[256];
  while (text.size() < max_length) {
    // Reads never cross a page boundary, so that a string at the end of a
    // mapping is found even when the next page is unmapped.
    const std::uint64_t at = address + text.size();
    if (at < address) break;
    const std::size_t to_page_end = static_cast<std::size_t>(kPageSize - (at % kPageSize));
    const std::size_t want = std::min({sizeof chunk, to_page_end, max_length - text.size()});
    const std::size_t n = Read(at, chunk, want);
    const void* nul = std::memchr(chunk, '\0', n);
    if (nul != nullptr) {
      text.append(chunk, static_cast<const char*>(nul) - chunk);
      return text;
    }
    text.append(chunk, n);
    if (n < want) break;
  }
  return text;
}

}  // namespace zq::platform::dump
