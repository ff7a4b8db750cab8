/*
 * Reads, writes, lists, replaces, locks and deletes files through Win32, with UTF-8 paths
 * converted to UTF-16 before each call. Failures show in return values; functions that take an
 * error pointer also fill it when it is not null, mostly with DescribeError's text for the
 * GetLastError code. Some functions open and close a file themselves, while others work on a
 * handle that the caller keeps open. ReplaceFileContent combines WriteToFile with a temporary
 * sibling and a final move.
 */
#include "platform/file_io.h"

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "platform/secure_random.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {
namespace {

// Owns a file handle; INVALID_HANDLE_VALUE when empty.
class ScopedFileHandle final {
 public:
  explicit ScopedFileHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedFileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedFileHandle(const ScopedFileHandle&) = delete;
  ScopedFileHandle& operator=(const ScopedFileHandle&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// "<operation>: <system message> (<code>)" for |code| from GetLastError.
std::string DescribeError(const char* operation, DWORD code) {
  wchar_t* message = nullptr;
  // The system allocates the text, hence LocalFree below. Inserts are ignored because no arguments
  // are passed for them. A code without a message gives length 0 and leaves the pointer null.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text(message != nullptr ? message : L"", length);
  if (message != nullptr) LocalFree(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  // Code 5 on an English system gives "CreateFileW: Access is denied. (5)"; without a system text
  // it is "CreateFileW: (5)".
  std::string result = std::string(operation) + ": ";
  if (!text.empty()) result += WideToUtf8(text) + " ";
  return result + "(" + std::to_string(code) + ")";
}

}  // namespace

// True for directories too. A query that fails for another reason, such as denied access, also
// reads as absent.
bool PathExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error,
                                         const ReadLimits& limits) {
  // Other writers may keep the file open (a log being appended to).
  ScopedFileHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    if (error != nullptr) *error = DescribeError("CreateFileW", GetLastError());
    return std::nullopt;
  }
  // A pipe or device could answer without end or never.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    if (error != nullptr) *error = "not a regular file";
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) {
      if (error != nullptr) *error = DescribeError("ReadFile", GetLastError());
      return std::nullopt;
    }
    if (read == 0) break;
    // Checked before appending, so content never exceeds the limit. With max_bytes 100000, reads
    // of 65536 and 34464 bytes pass; one byte more fails.
    if (content.size() + read > limits.max_bytes) {
      if (error != nullptr) *error = "larger than " + std::to_string(limits.max_bytes) + " bytes";
      return std::nullopt;
    }
    content.append(buffer, read);
  }
  return content;
}

const NativeFile ScopedFile::kInvalid = INVALID_HANDLE_VALUE;

// The handle is forgotten even when CloseHandle fails, so it is never closed twice. Closing an
// empty object succeeds.
bool ScopedFile::Close() {
  if (file_ == kInvalid) return true;
  const BOOL closed = CloseHandle(file_);
  file_ = kInvalid;
  return closed != FALSE;
}

// CREATE_NEW tests for the name and creates the file in one step, so two processes can't both
// succeed. exists must not be null; it tells a taken name from other failures.
ScopedFile CreateNewFileForWriting(const std::string& path, bool* exists, std::string* error) {
  ScopedFile file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD code = file.valid() ? ERROR_SUCCESS : GetLastError();
  *exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
  if (code != ERROR_SUCCESS && error != nullptr) *error = DescribeError("CreateFileW", code);
  return file;
}

ScopedFile CreateFileForWriting(const std::string& path, std::string* error) {
  ScopedFile file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() && error != nullptr) *error = DescribeError("CreateFileW", GetLastError());
  return file;
}

bool WriteToFile(NativeFile file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count: large buffers go in pieces of 1 GiB.
    const DWORD piece = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
    DWORD written = 0;
    // A write may be short, so the loop goes on after the bytes taken. Zero bytes counts as
    // failure, or the loop might never end.
    if (!WriteFile(file, bytes, piece, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  const std::wstring wide = Utf8ToWide(path);
  // Its result is not needed: ERROR_ALREADY_EXISTS is as good as success,
  // and the attribute check below is the answer.
  SHCreateDirectoryExW(nullptr, wide.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool DeleteFilePath(const std::string& path) {
  return DeleteFileW(Utf8ToWide(path).c_str()) != FALSE;
}

// Matching directories are included. A failed search gives an empty list, the same as no match.
std::vector<FoundFile> FindFiles(const std::string& directory, std::string_view pattern) {
  std::vector<FoundFile> found;
  std::string search = directory;
  if (!search.empty() && search.back() != '\\' && search.back() != '/') search += '\\';
  search += pattern;
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileW(Utf8ToWide(search).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    // The joined halves stay in FILETIME's 100 ns units since 1601.
    const std::uint64_t created =
        (static_cast<std::uint64_t>(entry.ftCreationTime.dwHighDateTime) << 32) |
        entry.ftCreationTime.dwLowDateTime;
    found.push_back({WideToUtf8(name), created});
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return found;
}

bool AppendToFile(const std::string& path, std::string_view data) {
  if (data.size() > MAXDWORD) return false;
  // Shared for reading and writing: other processes may append at the same
  // time; FILE_APPEND_DATA alone makes every write land at the end.
  ScopedFileHandle file(CreateFileW(Utf8ToWide(path).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  DWORD written = 0;
  // A single write keeps the data together among other appenders. A short write returns false but
  // is not undone.
  return WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

namespace {

// Creates a new file beside |target| under a random name; sets |temp|.
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateTemporarySibling(const std::wstring& target, std::wstring* temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned long long random = 0;
    if (!FillSecureRandom(&random, sizeof random)) break;
    wchar_t suffix[24];
    // Four characters, sixteen hexadecimal digits and a terminator make 21, within the 24.
    swprintf(suffix, 24, L".tmp%016llx", random);
    *temp = target + suffix;
    const HANDLE file = CreateFileW(temp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name collision is worth another random name; success and other errors return at once.
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// The target stays untouched until the final move: new content is first written and flushed to a
// sibling, so a failure before then leaves the old file whole. Sharing the target's directory lets
// the move be a rename, not a copy across volumes.
bool ReplaceFileContent(const std::string& path, std::string_view data, DeferredReplaceWork*) {
  const std::wstring target = Utf8ToWide(path);
  std::wstring temp;
  bool ok = false;
  {
    // The inner block closes this handle before the move, which its share mode of 0 would
    // otherwise block.
    ScopedFileHandle file(CreateTemporarySibling(target, &temp));
    if (!file.valid()) return false;
    ok = WriteToFile(file.get(), data.data(), data.size()) && FlushFileBuffers(file.get());
  }
  if (ok && MoveFileExW(temp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(temp.c_str());
  return false;
}

bool FlushDeferredReplace(DeferredReplaceWork* work) {
  if (!work->new_content.valid()) return true;
  const bool flushed = FlushFileBuffers(work->new_content.get()) != 0;
  // Close stands first so that it runs even when the flush failed.
  return work->new_content.Close() && flushed;
}

// Opening with share mode 0 succeeds for one holder at a time. On timeout the constructor just
// returns with file_ invalid, so callers must check whether they hold the lock.
ScopedFileLock::ScopedFileLock(const std::string& lock_path, int timeout_ms) {
  const std::wstring wide = Utf8ToWide(lock_path);
  for (int waited = 0;; waited += 10) {
    file_ = ScopedFile(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file_.valid()) return;
    // Only a sharing violation is worth waiting for. The test follows the attempt, so timeout 0
    // tries once, and 25 tries at about 0, 10, 20 and 30 ms.
    if (GetLastError() != ERROR_SHARING_VIOLATION || waited >= timeout_ms) return;
    Sleep(10);
  }
}

// The lock is the open file itself; closing it (file_) releases it.
ScopedFileLock::~ScopedFileLock() = default;

}  // namespace zq::platform

namespace zq::platform {

// Without FILE_SHARE_DELETE the file can't be renamed or deleted while open, unlike in
// ReadWholeFile.
ScopedFile OpenFileForReading(const std::string& path, std::string* error, bool) {
  ScopedFile file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) {
    if (error != nullptr) *error = DescribeError("CreateFileW", GetLastError());
  } else if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    if (error != nullptr) *error = "not a regular file";
    return ScopedFile();
  }
  return file;
}

// Makes one read from the current position: fewer bytes than asked may come, 0 is the end and -1 a
// failure. Sizes past 32 bits are clamped.
std::int64_t ReadFromFile(NativeFile file, void* buffer, std::size_t size, std::string* error) {
  DWORD read = 0;
  const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!ReadFile(file, buffer, wanted, &read, nullptr)) {
    if (error != nullptr) *error = DescribeError("ReadFile", GetLastError());
    return -1;
  }
  return read;
}

std::int64_t ReadFromFileAt(NativeFile file, std::uint64_t offset, void* buffer, std::size_t size,
                            std::string* error) {
  // The offset is split into halves: 0x100000002 gives Offset 2 and OffsetHigh 1. On a synchronous
  // handle the read also moves the file pointer, so a later ReadFromFile goes on from there.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!ReadFile(file, buffer, wanted, &read, &at)) {
    const DWORD code = GetLastError();
    // A positioned read at or past the end fails with this code; returning 0 matches ReadFromFile.
    if (code == ERROR_HANDLE_EOF) return 0;
    if (error != nullptr) *error = DescribeError("ReadFile", code);
    return -1;
  }
  return read;
}

std::optional<std::uint64_t> FileSize(NativeFile file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// An empty optional means that the search failed; an empty list means no regular files. Folders
// and links are left out.
std::optional<std::vector<std::string>> ListRegularFiles(const std::string& directory) {
  std::string search = directory;
  if (!search.empty() && search.back() != '\\' && search.back() != '/') search += '\\';
  search += '*';
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileW(Utf8ToWide(search).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>();
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((entry.dwFileAttributes & kNotRegular) == 0) names.push_back(WideToUtf8(entry.cFileName));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

}  // namespace zq::platform

namespace zq::platform {

// Deletes the files directly inside, then the folder. Real subfolders are left alone, and the
// final removal then fails, so the call returns false.
bool DeleteFolderOfFiles(const std::string& path) {
  const std::wstring folder = Utf8ToWide(path);
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // A folder that is already absent counts as deleted.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }
  // A junction or link in place of the folder: the link goes, not its target.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(folder.c_str()) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return RemoveDirectoryW(folder.c_str()) != 0;
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = folder + L"\\" + name;
      const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (!is_folder) {
        // The result is ignored: a file that stays makes the last RemoveDirectoryW fail.
        DeleteFileW(child.c_str());
      } else if (is_link) {
        RemoveDirectoryW(child.c_str());
      }
    } while (FindNextFileW(find, &entry));
    // An open search would hold the folder, so it closes before the removal.
    FindClose(find);
  }
  return RemoveDirectoryW(folder.c_str()) != 0;
}

}  // namespace zq::platform
