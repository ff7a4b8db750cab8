// The reporter's two diagnostic channels: PrintMessage (the system debug
// output) and the severity log (standard error for ERROR and above).
#ifndef ZQ_LOG_LOGGING_H_
#define ZQ_LOG_LOGGING_H_

#include <sstream>
#include <string>
#include <string_view>

namespace zq {

// Formats |format| with the printf rules (no length limit, nothing added: no
// prefix, no time, no line end) and sends it to the system debug output.
// Failures of the sink are ignored.
void PrintMessage(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

enum LogSeverity : int {
  kLogSeverity_INFO = 0,
  kLogSeverity_WARNING = 1,
  kLogSeverity_ERROR = 2,
  kLogSeverity_FATAL = 3,
};

// True when a statement of |severity| produces output. With the log's fixed
// settings (minimum 0, no destination, no handler) only ERROR and FATAL do.
constexpr bool ShouldLog(LogSeverity severity) { return severity >= kLogSeverity_ERROR; }

// "[MMDD/hhmmss.mmm:SEVERITY:file.cc(123)] " for the given moment and source;
// |file| is reduced to its part after the last slash or backslash.
std::string FormatLogLinePrefix(LogSeverity severity, std::string_view file, int line,
                                int month, int day, int hour, int minute, int second,
                                int millisecond);

// One severity statement: collects the message and delivers the line when
// destroyed. Built only when ShouldLog() holds.
class LogMessage final {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
};

// Lets the ZQ_LOG macro discard the stream expression's value.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace zq

// ZQ_LOG(ERROR) << "text" << 42; a statement whose severity produces nothing
// does not evaluate its message at all.
#define ZQ_LOG(severity)                                   \
  !::zq::ShouldLog(::zq::kLogSeverity_##severity)          \
      ? (void)0                                            \
      : ::zq::LogMessageVoidify() &                        \
            ::zq::LogMessage(__FILE__, __LINE__, ::zq::kLogSeverity_##severity).stream()

#endif  // ZQ_LOG_LOGGING_H_
