/*
 * Does file work on raw descriptors: bounded reads, complete writes, directory listings, atomic
 * replacement, advisory locks and folder removal. Opening for reading goes through one helper that
 * accepts regular files only, and the append and replace paths share one write loop. Replacement
 * writes a random-named sibling and renames it over the target; a caller may postpone the flush,
 * and must then pass the handed-back work to FlushDeferredReplace. Failures come back as return
 * values, with a text where the caller gave a place for it.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/secure_random.h"

namespace zq::platform {

bool PathExists(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone counts as absent, as does a path
  // that cannot be searched.
  return stat(path.c_str(), &info) == 0;
}

namespace {

// Opens |path| for reading without waiting on a FIFO and without taking a
// terminal; refuses anything but a regular file. -1 with |error| set on
// failure.
int OpenRegularFile(const std::string& path, bool follow_symlink, std::string* error) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_symlink ? 0 : O_NOFOLLOW);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    if (error != nullptr) *error = std::string("open: ") + std::strerror(errno);
    return -1;
  }
  struct stat info {};
  // The type is taken from the open descriptor, not the path, so the file checked is the file that
  // gets read, even if the path is changed in between.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (error != nullptr) *error = "not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error,
                                         const ReadLimits& limits) {
  const int fd = OpenRegularFile(path, limits.follow_symlink, error);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error != nullptr) *error = std::string("read: ") + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Bytes are counted as they arrive, since files under /proc report size 0 and others may grow
    // during the read. Content of exactly max_bytes is still accepted.
    if (content.size() + static_cast<size_t>(n) > limits.max_bytes) {
      if (error != nullptr) *error = "larger than " + std::to_string(limits.max_bytes) + " bytes";
      close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

}  // namespace zq::platform

namespace zq::platform {

const NativeFile ScopedFile::kInvalid = -1;

bool ScopedFile::Close() {
  if (file_ == kInvalid) return true;
  const int result = close(file_);
  // Forgotten even when close fails: Linux has released the number by then, and a second close
  // could hit a descriptor opened since.
  file_ = kInvalid;
  return result == 0;
}

ScopedFile CreateFileForWriting(const std::string& path, std::string* error) {
  // An existing file is emptied but keeps its permissions; mode 0600 applies only to a file made
  // here.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && error != nullptr) *error = std::string("open: ") + std::strerror(errno);
  return ScopedFile(fd);
}

ScopedFile CreateNewFileForWriting(const std::string& path, bool* exists, std::string* error) {
  // O_EXCL makes the test and the creation one step, so of two callers racing for a name only one
  // gets the file. Unlike the error text, the exists flag is required.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  *exists = fd < 0 && errno == EEXIST;
  if (fd < 0 && error != nullptr) *error = std::string("open: ") + std::strerror(errno);
  return ScopedFile(fd);
}

bool WriteToFile(NativeFile file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  // write may take only part: if 4 of 10 bytes go out, the next round starts 4 bytes on with 6
  // left. On failure, what was already written stays in the file.
  while (size > 0) {
    const ssize_t n = write(file, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  // The search starts at 1 to step over a leading slash: "/a/b" makes "/a", then "/a/b". mkdir
  // results are ignored because existing parents fail too; the stat at the end decides.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty()) mkdir(prefix.c_str(), 0700);
    if (end == std::string::npos) break;
  }
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool DeleteFilePath(const std::string& path) { return unlink(path.c_str()) == 0; }

namespace {

// 100-ns units since 1601 of a Unix time.
std::uint64_t FileTimeOf(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
  // Example: 1 second and 500 ns give 11644473601 * 10000000 + 5 = 116444736010000005.
  return static_cast<std::uint64_t>((seconds + kSecondsFrom1601To1970) * 10000000 + nanoseconds / 100);
}

}  // namespace

std::vector<FoundFile> FindFiles(const std::string& directory, std::string_view pattern) {
  std::vector<FoundFile> found;
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return found;
  const std::string pattern_text(pattern);
  const int dir_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (fnmatch(pattern_text.c_str(), entry->d_name, 0) != 0) continue;
    struct statx info {};
    if (statx(dir_fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) {
      continue;
    }
    // Not every file system records a birth time; the returned mask tells whether the field was
    // filled, and the modification time stands in when it was not.
    const bool has_birth = (info.stx_mask & STATX_BTIME) != 0;
    const auto& time = has_birth ? info.stx_btime : info.stx_mtime;
    found.push_back({entry->d_name, FileTimeOf(time.tv_sec, time.tv_nsec)});
  }
  closedir(dir);
  return found;
}

}  // namespace zq::platform

namespace zq::platform {

bool AppendToFile(const std::string& path, std::string_view data) {
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
  const int fd = open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const bool written = regular && WriteToFile(fd, data.data(), data.size());
  // close comes first in the condition so that the descriptor is released on every outcome; an
  // error it reports also fails the append.
  return close(fd) == 0 && written;
}

namespace {

// Creates a new file beside |path| under a random name; -1 on failure.
int CreateTemporarySibling(const std::string& path, std::string* temp) {
  // Only a name clash is worth another try with new digits; other errors would repeat. The file
  // sits beside the target because rename cannot cross file systems.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint64_t random = 0;
    if (!FillSecureRandom(&random, sizeof random)) return -1;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(random));
    *temp = path + suffix;
    const int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool ReplaceFileContent(const std::string& path, std::string_view data, DeferredReplaceWork* later) {
  std::string temp;
  ScopedFile file(CreateTemporarySibling(path, &temp));
  if (!file.valid()) return false;
  bool ok = WriteToFile(file.get(), data.data(), data.size());
  // Without deferral the content reaches the disk before the rename, so a crash cannot leave the
  // name on unwritten data. With deferral that guarantee waits for FlushDeferredReplace.
  if (later == nullptr) ok = ok && fsync(file.get()) == 0 && file.Close();
  // A path descriptor holds the old file's inode: its blocks are freed when
  // that closes, not in rename.
  ScopedFile old_file;
  // A target that does not exist yet leaves this invalid, which does not stop the replacement.
  if (ok && later != nullptr) old_file = ScopedFile(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (ok && rename(temp.c_str(), path.c_str()) == 0) {
    if (later != nullptr) *later = DeferredReplaceWork{std::move(file), std::move(old_file)};
    return true;
  }
  unlink(temp.c_str());
  return false;
}

bool FlushDeferredReplace(DeferredReplaceWork* work) {
  if (!work->new_content.valid()) return true;
  const bool flushed = fsync(work->new_content.get()) == 0;
  // Close stands first so that it runs even after a failed flush. The old file's descriptor is
  // left to the owner of the work.
  return work->new_content.Close() && flushed;
}

ScopedFileLock::ScopedFileLock(const std::string& lock_path, int timeout_ms) {
  ScopedFile file(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return;
  // Counts only the sleeps: a timeout of 25 ms tries at 0, 10, 20 and 30, then gives up, and 0
  // tries once. On giving up file_ stays empty, which is how failure shows.
  for (int waited = 0;; waited += 10) {
    if (flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      file_ = std::move(file);
      return;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= timeout_ms) return;
    usleep(10000);
  }
}

ScopedFileLock::~ScopedFileLock() {
  // An explicit unlock also frees the lock when a forked child still holds a copy of the
  // descriptor. The lock file stays, since deleting it could let two holders lock different files.
  if (file_.valid()) flock(file_.get(), LOCK_UN);
}

}  // namespace zq::platform

namespace zq::platform {

ScopedFile OpenFileForReading(const std::string& path, std::string* error, bool follow_symlink) {
  return ScopedFile(OpenRegularFile(path, follow_symlink, error));
}

std::int64_t ReadFromFile(NativeFile file, void* buffer, std::size_t size, std::string* error) {
  for (;;) {
    // May return fewer bytes than asked; 0 means end of file when size is not zero.
    const ssize_t n = read(file, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error != nullptr) *error = std::string("read: ") + std::strerror(errno);
    return -1;
  }
}

std::int64_t ReadFromFileAt(NativeFile file, std::uint64_t offset, void* buffer, std::size_t size,
                            std::string* error) {
  for (;;) {
    // pread leaves the file position alone, so these calls do not disturb a ReadFromFile sequence
    // on the same descriptor.
    const ssize_t n = pread(file, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error != nullptr) *error = std::string("pread: ") + std::strerror(errno);
    return -1;
  }
}

std::optional<std::uint64_t> FileSize(NativeFile file) {
  struct stat info {};
  if (fstat(file, &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::vector<std::string>> ListRegularFiles(const std::string& directory) {
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  // nullopt keeps an unreadable directory apart from an empty one, a difference FindFiles does not
  // report.
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  const int dir_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    struct stat info {};
    // An entry that vanished since the listing is passed over.
    if (fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace zq::platform

namespace zq::platform {

bool DeleteFolderOfFiles(const std::string& path) {
  struct stat info {};
  // A path that is already gone counts as deleted; a symbolic link is removed itself, and its
  // target is left alone.
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns the descriptor and closedir closes it, so only the failure branch
  // closes it by hand.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat child {};
    if (fstatat(fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(child.st_mode))
      unlinkat(fd, entry->d_name, 0);
  }
  closedir(dir);
  // Subfolders are not entered, so one left inside makes rmdir fail and the result false, with the
  // files beside it already deleted. A failed unlinkat shows up here in the same way.
  return rmdir(path.c_str()) == 0;
}

}  // namespace zq::platform
