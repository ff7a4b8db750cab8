/*
 * Lists the regular files directly inside a directory, with size and modification time, and tells
 * a file system's free space. Nullopt means the directory or file system could not be queried; an
 * empty list is a successful answer.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/directory_usage.h"

namespace zq::platform {
namespace {

// Microseconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochMicros = 11644473600LL * 1000000;

}  // namespace

std::optional<std::vector<DirectoryFile>> ListDirectoryFiles(const std::string& directory) {
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<DirectoryFile> files;
  const int dir_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    struct stat info {};
    // Links are not followed, so the type test below drops them. An entry that vanished since
    // readdir is skipped without failing the list.
    if (fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // A file changed 1.5 s after the Unix epoch gets 11644473601500000.
    files.push_back({entry->d_name, static_cast<std::uint64_t>(info.st_size),
                     kUnixEpochMicros + static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 +
                         info.st_mtim.tv_nsec / 1000});
  }
  closedir(dir);
  return files;
}

std::optional<std::uint64_t> AvailableDiskBytes(const std::string& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace zq::platform
