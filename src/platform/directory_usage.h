// What a directory's files take: their sizes and modification times, and the
// room left on the volume that holds it.
#ifndef ZQ_PLATFORM_DIRECTORY_USAGE_H_
#define ZQ_PLATFORM_DIRECTORY_USAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq::platform {

// One regular file directly inside a directory.
struct DirectoryFile {
  std::string name;           // without the directory
  std::uint64_t bytes = 0;    // the file's size
  std::int64_t modified = 0;  // last modification, microseconds since 1601-01-01 UTC
};

// The regular files directly inside |directory| (no directories, no symbolic
// links or reparse points), in the order the platform lists them; nullopt
// when the directory cannot be listed. An entry that vanishes while it is
// listed is passed over. Linux: readdir and fstatat. Windows: FindFirstFileW.
std::optional<std::vector<DirectoryFile>> ListDirectoryFiles(const std::string& directory);

// The bytes the current user may still write on the volume of |path| (an
// existing file or directory); nullopt when the system cannot say. Linux:
// statvfs (f_bavail blocks). Windows: GetDiskFreeSpaceExW.
std::optional<std::uint64_t> AvailableDiskBytes(const std::string& path);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_DIRECTORY_USAGE_H_
