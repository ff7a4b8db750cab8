/*
 * Reads one directory per call, adding files to files_ and real subdirectories to pending_ instead
 * of recursing into them.
 */
#include "platform/file_enumerator.h"

#include <windows.h>

#include <string_view>

#include "platform/path_names.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {

void FileEnumerator::ReadDirectory(const std::string& path) {
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileExW(Utf8ToWide(JoinPath(path, "*")).c_str(), FindExInfoBasic,
                                       &entry, FindExSearchNameMatch, nullptr, 0);
  // A directory that can't be searched adds nothing and reports nothing.
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name = entry.cFileName;
    // Keeping these would lead back to this directory or up to its parent.
    if (name == L"." || name == L"..") continue;
    std::string child = JoinPath(path, WideToUtf8(name));
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // Junctions and directory links are not followed: they may form cycles.
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        pending_.push_back(std::move(child));
      }
      continue;
    }
    // Links to files land here too; only directory links are dropped.
    files_.push_back(std::move(child));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace zq::platform
