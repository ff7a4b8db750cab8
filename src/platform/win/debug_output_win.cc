/*
 * Sends text to the debugger or to standard error; neither function reports failure.
 */
#include "platform/debug_output.h"

#include <io.h>
#include <windows.h>

#include <climits>
#include <string>

namespace zq::platform {

void WriteDebugOutput(std::string_view message) {
  const std::string text(message);  // OutputDebugStringA wants a terminated string
  OutputDebugStringA(text.c_str());
}

void WriteStandardError(std::string_view text) {
  while (!text.empty()) {
    // _write returns its count as an int, so a piece stays within INT_MAX.
    const unsigned int chunk =
        text.size() > INT_MAX ? INT_MAX : static_cast<unsigned int>(text.size());
    const int written = _write(2, text.data(), chunk);
    // Without this, a failing descriptor would loop forever.
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace zq::platform
