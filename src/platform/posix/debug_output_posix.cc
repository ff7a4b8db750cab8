#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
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

}  // namespace

void WriteDebugOutput(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void WriteStandardError(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace zq::platform
