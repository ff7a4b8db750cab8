/*
 * Opens, creates and lists directories and files so that what is checked is what is used later.
 * OpenDirectoryMadePrivate turns a path into a descriptor, and the other functions take such a
 * descriptor and reach their entry relative to it. Ownership, mode and file type are read with
 * fstat from the descriptor already open, so a name swapped in between cannot make the answer
 * belong to something else. Failures come back as an invalid file, false or nullopt.
 */
#include "collector/private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zq::collector {

platform::ScopedFile OpenDirectoryMadePrivate(const std::filesystem::path& directory,
                                              std::string_view what, std::string* why) {
  std::error_code error;
  // The error is not looked at: if a parent is still missing, mkdir below fails and gives the
  // reason.
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
  const std::string name = directory.string();
  const std::string named = std::string(what) + " " + name;
  if (mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create " + named + ": " + std::strerror(errno);
    return {};
  }
  platform::ScopedFile opened(open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status{};
  if (!opened.valid()) {
    // Kept because lstat may overwrite errno. The lstat is there since open's error alone need not
    // tell a link from a plain file.
    const int open_error = errno;
    if (lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      *why = named + " is a symbolic link: give the directory itself";
    } else if (open_error == ENOTDIR) {
      *why = "cannot create " + named + ": a file of that name is in the way";
    } else {
      *why = "cannot open " + named + ": " + std::strerror(open_error);
    }
    return {};
  }
  if (fstat(opened.get(), &status) != 0) {
    *why = "cannot read the status of " + named + ": " + std::strerror(errno);
    return {};
  }
  // Whoever owns it can replace every file in it with a link to a file only
  // the collector (root, say) may read, and have the collector serve it.
  if (status.st_uid != geteuid()) {
    *why = named + " belongs to another user (uid " + std::to_string(status.st_uid) +
           "; the collector runs as uid " + std::to_string(geteuid()) + "): give one of the collector's own";
    return {};
  }
  // Mode 0755 leaves 055 here and is changed to 0700; 0700 leaves 0 and passes; 01777 is sticky as
  // well and is refused, not changed.
  if ((status.st_mode & 077) != 0) {
    if ((status.st_mode & S_ISVTX) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      *why = named + " is shared with other users (mode " + mode + "): give a private one";
      return {};
    }
    if (fchmod(opened.get(), 0700) != 0) {
      *why = "cannot make " + named + " private: " + std::strerror(errno);
      return {};
    }
  }
  return opened;
}

platform::ScopedFile OpenSubdirectory(int parent, const std::string& name, bool* created) {
  if (created != nullptr) {
    *created = mkdirat(parent, name.c_str(), 0700) == 0;
    // An entry that already exists is no failure yet; openat below decides whether it is a
    // directory.
    if (!*created && errno != EEXIST) return {};
  }
  return platform::ScopedFile(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

platform::ScopedFile OpenStoredFile(int directory, const std::string& name, std::uint64_t* size) {
  platform::ScopedFile file(
      openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status{};
  if (!file.valid() || fstat(file.get(), &status) != 0) return {};
  if (!S_ISREG(status.st_mode)) {
    // Opening and fstat both succeeded, so errno has to be set for the caller to learn the reason.
    errno = EINVAL;
    return {};
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(status.st_size);
  return file;
}

bool WriteNewStoredFile(int directory, const std::string& name, std::string_view data) {
  platform::ScopedFile file(
      openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Returns before the unlinkat below, so a file that already had this name is left alone.
  if (!file.valid()) return false;
  bool written = true;
  // A write may take less than asked: if 4 of 10 bytes go, the next turn writes the other 6. An
  // interrupted write is repeated, and a count of 0 ends the loop as a failure.
  while (written && !data.empty()) {
    const ssize_t count = write(file.get(), data.data(), data.size());
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) data.remove_prefix(static_cast<std::size_t>(count));
  }
  // Close comes first in the condition so that it runs after a failed write too; its own failure
  // also removes the file.
  if (file.Close() && written) return true;
  unlinkat(directory, name.c_str(), 0);
  return false;
}

platform::ScopedFile OpenLockFile(int directory, const std::string& name, std::string* why) {
  platform::ScopedFile file(openat(directory, name.c_str(),
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat status{};
  if (!file.valid() || fstat(file.get(), &status) != 0) {
    *why = "cannot open the lock file " + name + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    *why = "the lock file " + name + " is not a regular file";
    return {};
  }
  return file;
}

std::optional<std::vector<std::string>> EntryNames(int directory) {
  // A description of its own: the listing's position is not shared.
  const int own = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = own < 0 ? nullptr : fdopendir(own);
  if (listing == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; from then on closedir closes it.
    if (own >= 0) close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(listing);
  return names;
}

}  // namespace zq::collector
