// Where a shared library that the process has loaded was loaded from.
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

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_LOADED_LIBRARY_H_
