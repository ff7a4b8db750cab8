/*
 * Reads one directory per call and sorts its entries: subdirectories go to pending_, the rest to
 * files_, sockets and pipes included. It does not descend itself, and a directory that cannot be
 * opened adds nothing.
 */
#include "platform/file_enumerator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/path_names.h"

namespace zq::platform {

void FileEnumerator::ReadDirectory(const std::string& path) {
  DIR* dir = opendir(path.empty() ? "." : path.c_str());
  if (dir == nullptr) return;
  const int dir_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    // Both are directories and would otherwise be queued in pending_.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string child = JoinPath(path, entry->d_name);
    unsigned char type = entry->d_type;
    // Some file systems don't fill in d_type. If fstatat fails as well, the entry is listed as a
    // file.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (type == DT_DIR) {
      pending_.push_back(std::move(child));
      continue;
    }
    if (type == DT_LNK) {
      // A link to a directory is neither entered nor listed.
      struct stat target {};
      // Flag 0 follows the link. A dangling one fails here and is therefore listed.
      if (fstatat(dir_fd, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
    }
    files_.push_back(std::move(child));
  }
  closedir(dir);
}

}  // namespace zq::platform
