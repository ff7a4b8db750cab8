#include "platform/environment.h"

#include <windows.h>

#include "platform/win/wide_string_win.h"

// <windows.h> maps the name to GetEnvironmentVariableW; ours keeps its own.

namespace zq::platform {

std::optional<std::string> GetEnvironmentValue(std::string_view name) {
  const std::wstring wide_name = Utf8ToWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD result =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (result == 0) {
      // Zero is also the length of a variable that is set but empty.
      if (GetLastError() == ERROR_SUCCESS) return std::string();
      return std::nullopt;
    }
    if (result < value.size()) {
      value.resize(result);
      return WideToUtf8(value);
    }
    // Too small: |result| is the size needed, terminator included. The value
    // may grow again before the next call, hence the loop.
    value.resize(result);
  }
}

}  // namespace zq::platform
