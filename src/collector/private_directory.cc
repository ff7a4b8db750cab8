#include "collector/private_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zq::collector {

bool OpenPrivateDirectory(const std::filesystem::path& directory, std::string_view what,
                          std::string* why) {
  std::error_code error;
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
  const std::string name = directory.string();
  const std::string named = std::string(what) + " " + name;
  if (mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create " + named + ": " + std::strerror(errno);
    return false;
  }
  struct stat status{};
  if (stat(name.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    *why = "cannot create " + named + ": a file of that name is in the way";
    return false;
  }
  if ((status.st_mode & 077) != 0) {
    if ((status.st_mode & S_ISVTX) != 0 || status.st_uid != geteuid()) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      *why = named + " is shared with other users (mode " + mode + "): give a private one";
      return false;
    }
    if (chmod(name.c_str(), 0700) != 0) {
      *why = "cannot make " + named + " private: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool MakePrivateSubdirectory(const std::filesystem::path& path, bool* created) {
  *created = mkdir(path.c_str(), 0700) == 0;
  if (*created) return true;
  struct stat status{};
  return errno == EEXIST && lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace zq::collector
