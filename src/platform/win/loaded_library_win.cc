/*
 * Finds DLLs by their stem, the file name without ".dll": it reports where an already loaded
 * module lives, loads one from the executable's own folder, and looks up exported functions in the
 * result.
 */
#include <windows.h>

#include "platform/directories.h"
#include "platform/loaded_library.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {

std::optional<std::string> LoadedLibraryPath(std::string_view stem) {
  const HMODULE module = GetModuleHandleW(Utf8ToWide(std::string(stem) + ".dll").c_str());
  if (module == nullptr) return std::nullopt;
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  // A result equal to the buffer size means the path was cut off, so it counts as a failure.
  if (length == 0 || length >= path.size()) return std::nullopt;
  path.resize(length);
  return WideToUtf8(path);
}

std::optional<RuntimeLibrary> LoadLibraryBesideExecutable(std::string_view stem,
                                                          std::string* error) {
  const std::optional<std::string> executable = GetExecutablePath();
  if (!executable) {
    *error = "the executable's own path is unknown";
    return std::nullopt;
  }
  // The cut keeps the last separator: C:\app\zq.exe with stem "foo" gives C:\app\foo.dll. Without
  // a separator, npos + 1 wraps to 0 and only "foo.dll" remains.
  const std::string path =
      executable->substr(0, executable->find_last_of("\\/") + 1) + std::string(stem) + ".dll";
  // The full path: neither the working folder nor PATH is searched. The
  // library's own imports are looked for beside it first.
  const HMODULE module =
      LoadLibraryExW(Utf8ToWide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *error = "LoadLibraryExW " + path + " failed (" + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  return RuntimeLibrary{module, path};
}

void* LibraryFunction(const RuntimeLibrary& library, const char* name) {
  if (library.handle == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

}  // namespace zq::platform
