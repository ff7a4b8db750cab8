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
// followed by <app_name>/crash_dumps/; without either, a folder of the
// user's in the temporary directory followed by the same:
// zq_crash_reporter-<uid>, or, when that name is taken by anything but a
// folder of the user's that others cannot write to (another user may make
// it first), zq_crash_reporter-<uid>-<16 random hex digits>, made with mode
// 0700 when none exists yet and found again by its owner and mode (the
// first by name when there are several): no other user can make a folder
// that passes for it. |note|, when given, then says so. The shared
// temporary directory is never used as it is.
std::string GetDefaultDumpDirectory(std::string_view app_name, std::string* note = nullptr);

// "ProductName" of the running executable's version resource (UTF-8), empty
// when it names none. Always empty on Linux, which has no version resources.
std::string GetExecutableProductName();

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_DIRECTORIES_H_
