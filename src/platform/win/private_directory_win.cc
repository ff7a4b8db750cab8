#include "platform/private_directory.h"

#include <windows.h>

#include "platform/file_io.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {

// The temporary directory is private to the user; what remains to refuse is
// a junction or symbolic link put in place of the directory.
bool EnsurePrivateDirectory(const std::string& path, std::string* reason) {
  CreateDirectories(path);
  const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *reason = "cannot be created";
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *reason = "is a link";
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *reason = "is not a directory";
    return false;
  }
  return true;
}

}  // namespace zq::platform
