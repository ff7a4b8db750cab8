// Read-only inspection of another process through a handle (Windows: a
// process handle; Linux: a pidfd).
#ifndef ZQ_PLATFORM_PROCESS_H_
#define ZQ_PLATFORM_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform_native.h"

namespace zq::platform {

// The process id that |process| refers to. Windows: GetProcessId. Linux:
// the "Pid:" line of /proc/self/fdinfo/<fd>. nullopt when it names none.
std::optional<std::uint32_t> ProcessIdOfHandle(NativeHandleValue process);

// Base name (UTF-8) of the process's main executable, with its extension;
// empty on failure. Windows: K32GetModuleBaseNameW. Linux: the base name of
// readlink("/proc/<pid>/exe") without a trailing " (deleted)".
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

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_PROCESS_H_
