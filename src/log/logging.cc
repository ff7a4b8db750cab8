/*
 * Sends printf-style text to the debug output and severity lines to standard error. A LogMessage
 * gathers its text in a stream and does the rest in its destructor, which runs at the end of the
 * ZQ_LOG statement and has FormatLogLinePrefix build the head of the line.
 */
#include "log/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/path_names.h"

namespace zq {
namespace {

// Indexed by the LogSeverity values 0 to 3, so the order must follow that enum.
constexpr const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

}  // namespace

void PrintMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // The measuring vsnprintf uses up the list it is given, so it gets a copy and the original
  // remains for the real formatting.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(args);
    return;
  }
  // The extra byte holds the terminating null, which vsnprintf writes and the view below leaves
  // out.
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  platform::WriteDebugOutput(std::string_view(buffer.data(), static_cast<size_t>(length)));
}

std::string FormatLogLinePrefix(LogSeverity severity, std::string_view file, int line,
                                int month, int day, int hour, int minute, int second,
                                int millisecond) {
  file = platform::BaseName(file);
  // The enum can hold any int; a value outside 0 to 3 is shown as INFO instead of indexing past
  // the names.
  const int index = severity < kLogSeverity_INFO || severity > kLogSeverity_FATAL ? 0 : severity;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d%02d/%02d%02d%02d.%03d", month, day, hour, minute,
                second, millisecond);
  std::string prefix = "[";
  prefix.append(stamp).append(":").append(kSeverityNames[index]).append(":");
  prefix.append(file).append("(").append(std::to_string(line)).append(")] ");
  return prefix;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  const platform::LocalTime now = platform::GetLocalTimeNow();
  std::string text = FormatLogLinePrefix(severity_, file_, line_, now.month, now.day, now.hour,
                                         now.minute, now.second, now.millisecond);
  text.append(stream_.str()).push_back('\n');
  platform::WriteStandardError(text);
  // Comes after the write, so the fatal line is handed over before the process ends.
  if (severity_ >= kLogSeverity_FATAL) std::abort();
}

}  // namespace zq
