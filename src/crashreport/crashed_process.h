// What the reporter learns about the crashed process from outside: its
// executable, age, command line, process type and a block of its memory.
#ifndef ZQ_CRASHREPORT_CRASHED_PROCESS_H_
#define ZQ_CRASHREPORT_CRASHED_PROCESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crashreport/crash_context.h"
#include "platform/platform_native.h"

namespace zq {

// Names and paths of 260 UTF-16 characters or more are refused (empty), as a
// buffer of 260 characters would truncate them.
inline constexpr std::size_t kMaxPathCharacters = 259;
// Longest memory block that ReadProcessBlock reads; the block's length comes
// from the crashed process and is not trusted.
inline constexpr std::uint64_t kMaxProcessBlockBytes = 1 << 20;

// Base name of the process's executable, with its extension; empty on failure.
std::string QueryExecutableName(NativeHandleValue process);
// Full path of the process's executable; empty on failure.
std::string QueryExecutablePath(NativeHandleValue process);

// Microseconds from the creation of |process| until now; nullopt when the
// creation time cannot be read.
std::optional<std::int64_t> QueryProcessAge(NativeHandleValue process);

// Age from a creation time in 100-ns units since 1601 (0 stays 0, all ones
// is the largest time) and the current time in microseconds since 1601,
// saturated to the signed 64-bit range.
std::int64_t ProcessAgeFromTimes(std::uint64_t creation_100ns, std::int64_t now_micros);

// The process's command line; empty on failure.
std::string ReadProcessCommandLine(NativeHandleValue process);

// The value that follows switch |name| (with its hyphens) in |command_line|:
// one character after the name is skipped, the value runs to the next "--"
// or the end, and blanks around it are removed. Without the switch: "splash"
// when the command line holds "--splash", else empty.
std::string ExtractSwitchValue(std::string_view command_line, std::string_view name);

// The process type that |command_line| gives ("--type", or for "utility"
// the "--utility-sub-type"); empty for the main process.
std::string ProcessTypeOfCommandLine(std::string_view command_line);

// Reads the command line of |process|, writes it as a message and stores
// its process type in |context|.
void DetermineProcessType(NativeHandleValue process, CrashContext* context);

// Exactly |length| bytes at |address| of |process|; empty when either is 0,
// when |length| exceeds kMaxProcessBlockBytes, or when the read falls short.
std::string ReadProcessBlock(NativeHandleValue process, std::uint64_t address, std::uint64_t length);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_CRASHED_PROCESS_H_
