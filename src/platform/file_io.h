// File access by path (UTF-8): whole-file reads, creation for writing,
// directories, deletion and pattern search.
#ifndef ZQ_PLATFORM_FILE_IO_H_
#define ZQ_PLATFORM_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_native.h"

namespace zq::platform {

// True when |path| names an existing file or directory.
bool PathExists(const std::string& path);

// How much ReadWholeFile reads and what it opens.
struct ReadLimits {
  std::size_t max_bytes = std::size_t{64} << 20;  // a larger file is refused, not cut
  bool follow_symlink = true;  // false for files in places other users may prepare
};

// The whole content of the regular file at |path|, or nullopt when it cannot
// be opened or read, is not a regular file (a FIFO, a device: opened without
// waiting, then refused) or holds more than |limits.max_bytes| (|error|, when
// given, then says why). Does not log.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error = nullptr,
                                         const ReadLimits& limits = {});

// An open file, closed when destroyed.
class ScopedFile final {
 public:
  ScopedFile() = default;
  explicit ScopedFile(NativeFile file) : file_(file) {}
  ~ScopedFile() { Close(); }
  ScopedFile(ScopedFile&& other) noexcept : file_(other.release()) {}
  ScopedFile& operator=(ScopedFile&& other) noexcept;
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  bool valid() const { return file_ != kInvalid; }
  NativeFile get() const { return file_; }
  NativeFile release();
  // Closes the file; false when the close reported an error.
  bool Close();

  static const NativeFile kInvalid;

 private:
  NativeFile file_ = kInvalid;
};

// Creates |path| for writing, and reading back what was written (the
// Windows dump writer completes what dbghelp wrote), truncating an existing
// file, without sharing. Linux: mode 0600 and O_NOFOLLOW (a symbolic link
// is refused).
// Invalid on failure, with the reason in |error| when given. Does not log.
// The reporter creates its own files with CreateNewFileForWriting.
ScopedFile CreateFileForWriting(const std::string& path, std::string* error = nullptr);

// Creates |path| for writing and reading back only when no file of that
// name exists (Linux: O_EXCL, mode 0600, no symbolic link followed).
// Invalid on failure, with |exists| set when the name was taken and the
// reason in |error| when given.
ScopedFile CreateNewFileForWriting(const std::string& path, bool* exists,
                                   std::string* error = nullptr);

// Writes all of |data| at the file's current position; false on failure.
bool WriteToFile(NativeFile file, const void* data, std::size_t size);

// Creates |path| and its missing parents (mkdir -p; Linux mode 0700).
// True when the directory exists afterwards.
bool CreateDirectories(const std::string& path);

// Deletes the file at |path|; false on failure.
bool DeleteFilePath(const std::string& path);

// Deletes the folder at |path| with the files and links in it, following no
// link: a link (Windows: a reparse point) or a file in place of the folder,
// or a link inside it, is removed itself, never what it names; a real folder inside it is left
// (and so the folder too). True when nothing is left at |path|.
bool DeleteFolderOfFiles(const std::string& path);

// One entry of a directory search.
struct FoundFile {
  std::string name;            // the entry's name, without the directory
  std::uint64_t creation_time;  // 100-ns units since 1601 (Linux: birth time, else mtime)
};

// Entries of |directory| whose names match |pattern| ('*' and '?' wildcards,
// compared as the platform's file search does: Windows without regard to
// case, Linux exactly), in the order the platform lists them.
std::vector<FoundFile> FindFiles(const std::string& directory, std::string_view pattern);

// Appends |data| to the regular file at |path| (created if missing; Linux
// mode 0600, no symbolic link followed, a FIFO or device refused) in a
// single write; false on failure.
bool AppendToFile(const std::string& path, std::string_view data);

// Writes |data| to a new file beside |path| and renames it over |path|, so
// that readers see the old or the new content, never a part. The temporary
// file has a random name and is created exclusively: a file prepared under
// that name is never written. False on failure (the temporary file is
// removed). With |later| given, what may wait is left to the caller
// (Linux): the new content's flush to the disk (3 to 8 ms) and the freeing
// of the old content, whose blocks take long to free when it is large (30
// ms for 60 MiB). Windows does both at once and leaves |later| empty.
struct DeferredReplaceWork;
bool ReplaceFileContent(const std::string& path, std::string_view data,
                        DeferredReplaceWork* later = nullptr);

// The work a replace left for later: the new content, not yet flushed, and
// the old content, kept until its handle closes.
struct DeferredReplaceWork {
  ScopedFile new_content;
  ScopedFile old_content;
};

// Flushes the new content of |work| to the disk and closes it (the old
// content stays); false when the flush failed. Nothing to flush is success.
bool FlushDeferredReplace(DeferredReplaceWork* work);

// Opens the regular file |path| for reading, sharing read and write access
// with other openers; a FIFO or device is refused without waiting, and so is
// a symbolic link unless |follow_symlink| (Linux; Windows follows). Invalid
// on failure, with the reason in |error| when given.
ScopedFile OpenFileForReading(const std::string& path, std::string* error = nullptr,
                              bool follow_symlink = true);

// Reads up to |size| bytes at the file's current position: the count read,
// 0 at the end of the file, -1 on failure (|error| then says why).
std::int64_t ReadFromFile(NativeFile file, void* buffer, std::size_t size,
                          std::string* error = nullptr);

// Reads up to |size| bytes at |offset|, wherever the file's position is:
// the count read, 0 at or past the end, -1 on failure (|error| then says
// why).
std::int64_t ReadFromFileAt(NativeFile file, std::uint64_t offset, void* buffer, std::size_t size,
                            std::string* error = nullptr);

// The size in bytes of the open regular file |file|; nullopt on failure.
std::optional<std::uint64_t> FileSize(NativeFile file);

// Names of the regular files directly inside |directory| (no directories, no
// symbolic links), in the order the platform lists them; nullopt when the
// directory cannot be listed.
std::optional<std::vector<std::string>> ListRegularFiles(const std::string& directory);

// An exclusive lock on a lock file, held until destroyed. Linux: flock on
// the file. Windows: the file opened without sharing.
class ScopedFileLock final {
 public:
  // Takes the lock on |lock_path| (created if missing), waiting up to
  // |timeout_ms|. Check locked() afterwards.
  ScopedFileLock(const std::string& lock_path, int timeout_ms);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;

  bool locked() const { return file_.valid(); }

 private:
  ScopedFile file_;
};

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_FILE_IO_H_
