#include "platform/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/path_component.h"
#include "platform/secure_random.h"

namespace zq::platform {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The value of |name| when it is set and an absolute path, else empty.
std::string AbsoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace

std::optional<std::string> GetExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

std::optional<std::string> GetRoamingAppDataDirectory() {
  std::string folder = AbsoluteEnvironmentPath("XDG_CONFIG_HOME");
  if (folder.empty()) {
    const std::string home = AbsoluteEnvironmentPath("HOME");
    if (home.empty()) return std::nullopt;
    folder = home + (home.back() == '/' ? "" : "/") + ".config";
  }
  if (!IsDirectory(folder)) return std::nullopt;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string GetTempDirectory() {
  std::string folder = AbsoluteEnvironmentPath("TMPDIR");
  if (folder.empty()) folder = "/tmp";
  if (folder.back() != '/') folder.push_back('/');
  return folder;
}

std::string GetExecutableProductName() { return {}; }

namespace {

// Entries of the temporary directory looked at for the user's own folder: a
// directory that another user filled with names costs a bounded look.
constexpr std::size_t kMaxTemporaryEntries = 100000;

// True when |name| in the directory |dir_fd| is a real directory of the
// user's that no one else may write to.
bool IsOwnPrivateDirectory(int dir_fd, const char* name) {
  struct stat info {};
  return fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The first (by name) of the user's private folders in |temp| whose names
// begin with |prefix|; else a new one under |prefix| and 16 random hex
// digits, mode 0700. Empty when there is none and none can be made.
std::string OwnPrivateFolderByPrefix(const std::string& temp, const std::string& prefix) {
  std::string found;
  if (DIR* dir = opendir(temp.c_str())) {
    std::size_t seen = 0;
    while (const dirent* entry = readdir(dir)) {
      if (++seen > kMaxTemporaryEntries) break;
      const std::string_view name = entry->d_name;
      if (!name.starts_with(prefix) || (!found.empty() && name >= found)) continue;
      if (IsOwnPrivateDirectory(dirfd(dir), entry->d_name)) found = name;
    }
    closedir(dir);
  }
  if (!found.empty()) return temp + found;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint64_t random = 0;
    if (!FillSecureRandom(&random, sizeof random)) return {};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    const std::string path = temp + prefix + suffix;
    if (mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return {};
  }
  return {};
}

// The user's folder in the temporary directory (see GetDefaultDumpDirectory).
std::string UserTemporaryFolder(std::string* note) {
  const std::string temp = GetTempDirectory();
  const std::string name = "zq_crash_reporter-" + std::to_string(geteuid());
  struct stat info {};
  if (lstat((temp + name).c_str(), &info) != 0 || IsOwnPrivateDirectory(AT_FDCWD, (temp + name).c_str())) {
    return temp + name;
  }
  const std::string own = OwnPrivateFolderByPrefix(temp, name + "-");
  if (own.empty()) return temp + name;  // refused later, with the reason
  if (note != nullptr) {
    *note = temp + name + " is not a private folder of the user's (another user may have made it): using " + own;
  }
  return own;
}

}  // namespace

std::string GetDefaultDumpDirectory(std::string_view app_name, std::string* note) {
  std::string root = AbsoluteEnvironmentPath("XDG_CACHE_HOME");
  if (root.empty()) {
    root = AbsoluteEnvironmentPath("HOME");
    if (!root.empty()) root = WithoutTrailingSlashes(root) + "/.cache";
  }
  if (root.empty()) root = UserTemporaryFolder(note);
  root = WithoutTrailingSlashes(root) + "/";
  if (!app_name.empty()) root.append(app_name).push_back('/');
  return root + "crash_dumps/";
}

}  // namespace zq::platform
