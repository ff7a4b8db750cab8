// The only platform header with conditional compilation: type aliases and
// constants whose value differs between Windows and Linux.
#ifndef ZQ_PLATFORM_PLATFORM_NATIVE_H_
#define ZQ_PLATFORM_PLATFORM_NATIVE_H_

#include <cstddef>
#include <cstdint>

namespace zq {

// A handle value as the crash hand-off carries it: a Windows HANDLE or, on
// Linux, a file descriptor the reporter inherited.
using NativeHandleValue = std::uint64_t;

#if defined(_WIN32)
// An open file: a Windows HANDLE.
using NativeFile = void*;
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kExecutableSuffix = ".exe";
// Line end of files written in text mode.
inline constexpr const char* kTextLineEnd = "\r\n";
// The longest path that file calls take, in characters (MAX_PATH less the
// terminator); counted in UTF-8 bytes, a path within it always fits.
inline constexpr std::size_t kMaxPathLength = 259;
#elif defined(__linux__)
// An open file: a file descriptor.
using NativeFile = int;
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kExecutableSuffix = "";
inline constexpr const char* kTextLineEnd = "\n";
// The longest path that file calls take, in bytes (PATH_MAX less the
// terminator).
inline constexpr std::size_t kMaxPathLength = 4095;
#else
#error "no platform layer for this system: zq_crash_reporter builds for Windows and Linux"
#endif

}  // namespace zq

#endif  // ZQ_PLATFORM_PLATFORM_NATIVE_H_
