// Reading the memory of another process, whose content is untrusted.
#ifndef ZQ_PLATFORM_LINUX_PROCESS_MEMORY_H_
#define ZQ_PLATFORM_LINUX_PROCESS_MEMORY_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq::platform::dump {

// Reads with process_vm_readv in large blocks; when that call is refused
// (ENOSYS, EPERM) it falls back to pread on /proc/<pid>/mem. Never reads
// word by word. Does not log.
class ProcessMemory final {
 public:
  explicit ProcessMemory(pid_t pid) : pid_(pid) {}
  ~ProcessMemory();
  ProcessMemory(const ProcessMemory&) = delete;
  ProcessMemory& operator=(const ProcessMemory&) = delete;

  // Copies up to |size| bytes at |address| into |buffer| and stops at the
  // first byte that cannot be read. Returns the number of bytes copied.
  std::size_t Read(std::uint64_t address, void* buffer, std::size_t size);

  // True when all |size| bytes at |address| could be read.
  bool ReadExactly(std::uint64_t address, void* buffer, std::size_t size) {
    return Read(address, buffer, size) == size;
  }

  // Fills all |size| bytes of |buffer|: the pages that cannot be read are
  // zeros. Returns the number of bytes actually read from the process.
  std::size_t ReadFilled(std::uint64_t address, void* buffer, std::size_t size);

  // The NUL-terminated string at |address|, cut at |max_length| bytes or at
  // the first unreadable byte; empty when nothing can be read.
  std::string ReadString(std::uint64_t address, std::size_t max_length);

 private:
  std::size_t ReadWithPread(std::uint64_t address, char* buffer, std::size_t size);

  pid_t pid_;
  bool use_pread_ = false;
  int mem_fd_ = -1;  // /proc/<pid>/mem, opened on first use
};

}  // namespace zq::platform::dump

#endif  // ZQ_PLATFORM_LINUX_PROCESS_MEMORY_H_
