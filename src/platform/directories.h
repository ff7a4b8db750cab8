// Well-known locations: the running executable, the user's roaming
// application data and the temporary-files directory. All paths are UTF-8.
#ifndef ZQ_PLATFORM_DIRECTORIES_H_
#define ZQ_PLATFORM_DIRECTORIES_H_

#include <optional>
#include <string>

namespace zq::platform {

// Full path of the running executable, or nullopt when it cannot be obtained.
// Windows: GetModuleFileNameW. Linux: readlink("/proc/self/exe").
std::optional<std::string> GetExecutablePath();

// The current user's roaming application-data folder, or nullopt.
// Windows: SHGetFolderPathW(CSIDL_APPDATA). Linux: $XDG_CONFIG_HOME when set
// and absolute, else $HOME/.config; nullopt when the folder does not exist.
std::optional<std::string> GetRoamingAppDataDirectory();

// The temporary-files directory, always ending in a separator.
// Windows: GetTempPathW. Linux: $TMPDIR when set, non-empty and absolute,
// else /tmp.
std::string GetTempDirectory();

// "ProductName" of the running executable's version resource (UTF-8), empty
// when it names none. Always empty on Linux, which has no version resources.
std::string GetExecutableProductName();

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_DIRECTORIES_H_
