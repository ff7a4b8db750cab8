/*
 * Creates a directory if needed and then judges what is really on disk: first the directory
 * itself, then each parent up to but not including the root. The path is made absolute first so
 * that the walk over parents sees all of them. The first failed check sets the reason and ends the
 * call.
 */
#include "platform/private_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path_component.h"
#include "platform/file_io.h"

namespace zq::platform {
namespace {

// |path| made absolute against the working directory.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return {};
  return std::string(buffer) + "/" + path;
}

// Whether another user could rename, remove or add entries in |directory|,
// which holds the directory being checked.
bool OthersMayChange(const struct stat& directory) {
  const bool trusted_owner = directory.st_uid == 0 || directory.st_uid == geteuid();
  const bool shared_write = (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Sticky directories pass because there only an entry's owner, the directory's owner or root may
  // rename or remove it: root's /tmp with mode 1777 is accepted, the same directory with 0777 is
  // not.
  return !trusted_owner || (shared_write && (directory.st_mode & S_ISVTX) == 0);
}

}  // namespace

bool EnsurePrivateDirectory(const std::string& path, std::string* reason) {
  const std::string directory = WithoutTrailingSlashes(AbsolutePath(path));
  if (directory.empty()) {
    *reason = "cannot be resolved";
    return false;
  }
  CreateDirectories(directory);
  struct stat info {};
  // lstat, not stat, so that a symbolic link is seen as itself. This also needs the trailing
  // slashes gone, since "link/" would be followed to its target.
  if (lstat(directory.c_str(), &info) != 0) {
    *reason = std::string("cannot be created (") + std::strerror(errno) + ")";
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    *reason = "is a symbolic link";
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *reason = "is not a directory";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *reason = "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *reason = "is writable by other users";
    return false;
  }
  // Cuts the path at each slash from the right: "/a/b/c" checks "/a/b", then "/a", and stops at
  // the slash at index 0.
  for (std::size_t cut = directory.rfind('/'); cut != std::string::npos && cut > 0;
       cut = directory.rfind('/', cut - 1)) {
    const std::string parent = directory.substr(0, cut);
    struct stat above {};
    if (stat(parent.c_str(), &above) != 0 || OthersMayChange(above)) {
      *reason = "lies in " + parent + ", which other users may change";
      return false;
    }
  }
  return true;
}


}  // namespace zq::platform
