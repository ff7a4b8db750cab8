#include "platform/debug_output.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zq::platform {
namespace {

// Writes all of |text| to |fd|, retrying partial and interrupted writes.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// True when the messages go to standard output instead of the system log.
bool DebugOutputToStandardOutput() {
  const char* target = std::getenv(kDebugOutputVariable);
  return target != nullptr && std::string_view(target) == "stdout";
}

}  // namespace

void WriteDebugOutput(std::string_view message) {
  if (!DebugOutputToStandardOutput()) {
    // As quiet as the Windows debug output: the journal keeps it for whoever looks.
    [[maybe_unused]] static const bool opened = [] {
      openlog("zq_crash_reporter", LOG_PID, LOG_USER);
      return true;
    }();
    syslog(LOG_USER | LOG_DEBUG, "%.*s", static_cast<int>(message.size()), message.data());
    return;
  }
  std::string line(message);
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void WriteStandardError(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace zq::platform
