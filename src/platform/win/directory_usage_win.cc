/*
 * Lists a directory's regular files with size and last write time, and measures available space.
 * Subfolders are not entered.
 */
#include <windows.h>

#include "platform/directory_usage.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {

std::optional<std::vector<DirectoryFile>> ListDirectoryFiles(const std::string& directory) {
  std::string search = directory;
  if (!search.empty() && search.back() != '\\' && search.back() != '/') search += '\\';
  search += '*';
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileW(Utf8ToWide(search).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    // A volume root has no dot entries, so an empty one finds nothing; that is an empty list, not
    // a failure.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<DirectoryFile>();
    return std::nullopt;
  }
  std::vector<DirectoryFile> files;
  do {
    constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    // In a do-while, continue still runs the condition, so the search advances.
    if ((entry.dwFileAttributes & kNotRegular) != 0) continue;
    const std::uint64_t written = (std::uint64_t{entry.ftLastWriteTime.dwHighDateTime} << 32) |
                                  entry.ftLastWriteTime.dwLowDateTime;
    // The size joins two 32-bit halves: high 1, low 0 is 4 GiB. The time becomes microseconds
    // since 1601.
    files.push_back({WideToUtf8(entry.cFileName),
                     (std::uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow,
                     static_cast<std::int64_t>(written / 10)});
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return files;
}

std::optional<std::uint64_t> AvailableDiskBytes(const std::string& path) {
  ULARGE_INTEGER available{};
  // This is what the calling user may use; quotas can hold it below the volume's free space.
  if (!GetDiskFreeSpaceExW(Utf8ToWide(path).c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return available.QuadPart;
}

}  // namespace zq::platform
