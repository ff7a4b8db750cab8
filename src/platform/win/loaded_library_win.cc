#include <windows.h>

#include "platform/loaded_library.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {

std::optional<std::string> LoadedLibraryPath(std::string_view stem) {
  const HMODULE module = GetModuleHandleW(Utf8ToWide(std::string(stem) + ".dll").c_str());
  if (module == nullptr) return std::nullopt;
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return std::nullopt;
  path.resize(length);
  return WideToUtf8(path);
}

}  // namespace zq::platform
