// Read-only inspection of another process through a handle (Windows: a
// process handle; Linux: a pidfd).
#ifndef ZQ_PLATFORM_PROCESS_H_
#define ZQ_PLATFORM_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_native.h"

namespace zq::platform {

// The process id that |process| refers to. Windows: GetProcessId. Linux:
// the "Pid:" line of /proc/self/fdinfo/<fd>. nullopt when it names none.
std::optional<std::uint32_t> ProcessIdOfHandle(NativeHandleValue process);

// Base name (UTF-8) of the process's main executable, with its extension;
// empty on failure. Windows: K32GetModuleBaseNameW. Linux: the base name of
// readlink("/proc/<pid>/exe") without a trailing " (deleted)"; where that
// link cannot be read, the base name of its first argument, else its comm.
std::string QueryExecutableBaseName(NativeHandleValue process);

// Full path (UTF-8) of that executable; empty on failure.
std::string QueryExecutableFullPath(NativeHandleValue process);

// Creation time of the process in 100-ns units since 1601-01-01 UTC, or
// nullopt. Windows: GetProcessTimes. Linux: /proc/<pid>/stat field 22 plus
// btime of /proc/stat.
std::optional<std::uint64_t> QueryProcessCreationTime(NativeHandleValue process);

// The process's command line (UTF-8); empty on failure. Windows: read from
// its process parameters. Linux: /proc/<pid>/cmdline, arguments joined with
// single spaces.
std::string ReadProcessCommandLine(NativeHandleValue process);

// Reads exactly |size| bytes at |address| of the process into |buffer|.
// False when fewer could be read. Windows: ReadProcessMemory. Linux:
// process_vm_readv, else pread of /proc/<pid>/mem.
bool ReadProcessMemory(NativeHandleValue process, std::uint64_t address, void* buffer,
                       std::size_t size);

// One entry of the list of running processes.
struct ProcessEntry {
  std::uint32_t process_id = 0;
  std::string executable_name;  // the executable's file name, as the list gives it
};

// The running processes, in the platform's order; nullopt when the list
// cannot be taken. Windows: a toolhelp snapshot. Linux: the numeric entries
// of /proc, named by the base name of /proc/<pid>/exe, else /proc/<pid>/comm.
std::optional<std::vector<ProcessEntry>> ListProcesses();

// A handle to another process for the queries above, closed when destroyed.
class ScopedProcessHandle final {
 public:
  ScopedProcessHandle() = default;
  explicit ScopedProcessHandle(NativeHandleValue handle) : handle_(handle), valid_(true) {}
  ~ScopedProcessHandle();
  ScopedProcessHandle(ScopedProcessHandle&& other) noexcept;
  ScopedProcessHandle& operator=(ScopedProcessHandle&& other) noexcept;
  ScopedProcessHandle(const ScopedProcessHandle&) = delete;
  ScopedProcessHandle& operator=(const ScopedProcessHandle&) = delete;

  bool valid() const { return valid_; }
  NativeHandleValue get() const { return handle_; }

 private:
  NativeHandleValue handle_ = 0;
  bool valid_ = false;
};

// Opens process |process_id| for querying and reading its memory. Windows:
// OpenProcess. Linux: a pidfd, when /proc/<pid>/cmdline is readable.
// Invalid on failure.
ScopedProcessHandle OpenProcessForQuery(std::uint32_t process_id);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_PROCESS_H_
