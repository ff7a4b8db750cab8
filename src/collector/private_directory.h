// Directories that only the collector's user may enter.
#ifndef ZQ_COLLECTOR_PRIVATE_DIRECTORY_H_
#define ZQ_COLLECTOR_PRIVATE_DIRECTORY_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace zq::collector {

// Creates |directory| (0700, its parents as the umask allows) when missing,
// or makes an existing one of ours private. False with the reason in |why|
// (naming it as |what|, e.g. "symbol directory") when it is no directory, or
// is shared: sticky, or another user's and open to others.
bool OpenPrivateDirectory(const std::filesystem::path& directory, std::string_view what,
                          std::string* why);

// Creates the directory |path| (0700) inside a private directory; true when
// it is made or already there as a directory (not a symbolic link), with
// |created| telling which.
bool MakePrivateSubdirectory(const std::filesystem::path& path, bool* created);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_PRIVATE_DIRECTORY_H_
