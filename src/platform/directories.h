// Well-known locations: the running executable, the user's roaming
// application data and the temporary-files directory. All paths are UTF-8.
#ifndef ZQ_PLATFORM_DIRECTORIES_H_
#define ZQ_PLATFORM_DIRECTORIES_H_

#include <optional>
#include <string>
#include <string_view>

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

// The dump directory used when none is configured, ending with a separator,
// private to the user; empty when the system gives none.
// Windows: the temporary directory (GetTempPathW, per user; empty when it
// needs 260 characters or more) followed by |app_name| and a backslash.
// Linux: $XDG_CACHE_HOME (when set and absolute, else $HOME/.cache)
// followed by <app_name>/crash_dumps/; without either, a folder
// zq_crash_reporter-<uid>/<app_name>/crash_dumps/ in the temporary
// directory. The shared temporary directory is never used as it is.
std::string GetDefaultDumpDirectory(std::string_view app_name);

// "ProductName" of the running executable's version resource (UTF-8), empty
// when it names none. Always empty on Linux, which has no version resources.
std::string GetExecutableProductName();

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_DIRECTORIES_H_
