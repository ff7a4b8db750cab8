// Shared libraries: where one that the process has loaded came from, and
// loading one when it is first needed.
#ifndef ZQ_PLATFORM_LOADED_LIBRARY_H_
#define ZQ_PLATFORM_LOADED_LIBRARY_H_

#include <optional>
#include <string>
#include <string_view>

namespace zq::platform {

// The file (UTF-8) of the loaded shared library named |stem| as the
// platform names such files: Linux "lib<stem>.so" (a version suffix such as
// ".so.1" allowed), found among the loaded objects (dl_iterate_phdr);
// Windows "<stem>.dll" (GetModuleHandleW, GetModuleFileNameW). nullopt when
// no such library is loaded.
std::optional<std::string> LoadedLibraryPath(std::string_view stem);

// A shared library loaded at run time; it stays loaded until the process
// ends.
struct RuntimeLibrary {
  void* handle = nullptr;  // Linux: dlopen's handle; Windows: the HMODULE
  std::string path;        // the file it was loaded from (UTF-8)
};

// Loads the shared library named |stem| (Linux "lib<stem>.so", Windows
// "<stem>.dll") from the running executable's folder, else (Linux) from
// "../lib" beside it, where an installation puts libraries; no other folder
// is searched. nullopt on failure, with the reason in |error| (the loader's
// message, or where the library was looked for).
std::optional<RuntimeLibrary> LoadLibraryBesideExecutable(std::string_view stem,
                                                          std::string* error);

// The address of the function exported as |name| (its exact, possibly
// mangled, symbol name) by |library|; null when it exports none.
void* LibraryFunction(const RuntimeLibrary& library, const char* name);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_LOADED_LIBRARY_H_
