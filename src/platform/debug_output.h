// The two diagnostic sinks of the reporter: the system debug output and the
// standard error stream.
#ifndef ZQ_PLATFORM_DEBUG_OUTPUT_H_
#define ZQ_PLATFORM_DEBUG_OUTPUT_H_

#include <string_view>

namespace zq::platform {

// The variable that sends the debug output to standard output ("stdout")
// where the system log would take it.
inline constexpr const char* kDebugOutputVariable = "ZQ_CRASH_REPORTER_DEBUG";

// Sends one message, unchanged, to the system debug output, which nobody sees
// unless a listener runs. Windows: OutputDebugStringA. POSIX: the system log
// (identifier zq_crash_reporter, facility user, priority debug); with
// ZQ_CRASH_REPORTER_DEBUG=stdout, the message plus a line feed written to
// standard output in a single write(2). Failures are ignored.
void WriteDebugOutput(std::string_view message);

// Writes |text| to standard error (file descriptor 2), repeating partial
// writes until all is written or a write fails. Failures are ignored.
void WriteStandardError(std::string_view text);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_DEBUG_OUTPUT_H_
