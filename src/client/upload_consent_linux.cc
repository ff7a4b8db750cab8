// The consent file, written by the application (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "zq_crash_consent.h"

namespace {

// The absolute folder named by environment variable |name|, or empty.
std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // A relative value counts as unset: "conf" gives an empty string, so the caller takes its next
  // choice.
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

}  // namespace

extern "C" int zq_crash_client_set_upload_consent(int given) {
  const char* app = std::getenv("crash_report_app_name");
  const std::string name = app == nullptr ? std::string() : std::string(app);
  // The name becomes a single path component, so a slash or a dot name, which would lead to
  // another folder, is refused, as is an unset variable.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.size() > 255)
    return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  std::string roaming = AbsoluteVariable("XDG_CONFIG_HOME");
  if (roaming.empty()) {
    const std::string home = AbsoluteVariable("HOME");
    if (home.empty()) return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
    roaming = home + "/.config";
  }
  const std::string folder = roaming + "/" + name;
  // Makes the last level only: the configuration folder itself must exist already.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  const std::string path = folder + "/zq_upload_consent";
  // Sits beside the final file, since rename cannot cross file systems; process 42 writes
  // zq_upload_consent.42.tmp.
  const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
  // One left by an earlier process of this id, which crashed mid-write.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  const char* text = given != 0 ? "1\n" : "0\n";
  // Both texts are two bytes long. Syncing before the rename keeps a power loss from leaving the
  // final name on unwritten data.
  const bool written = write(fd, text, 2) == 2 && fsync(fd) == 0;
  close(fd);
  // The rename replaces the old file in one step; on failure the earlier answer stays.
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  }
  return ZQ_CRASH_CLIENT_OK;
}
