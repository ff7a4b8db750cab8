#include "platform/directories.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/path_component.h"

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

std::string GetDefaultDumpDirectory(std::string_view app_name) {
  std::string root = AbsoluteEnvironmentPath("XDG_CACHE_HOME");
  if (root.empty()) {
    root = AbsoluteEnvironmentPath("HOME");
    if (!root.empty()) root = WithoutTrailingSlashes(root) + "/.cache";
  }
  if (root.empty()) root = GetTempDirectory() + "zq_crash_reporter-" + std::to_string(geteuid());
  root = WithoutTrailingSlashes(root) + "/";
  if (!app_name.empty()) root.append(app_name).push_back('/');
  return root + "crash_dumps/";
}

}  // namespace zq::platform
