// The consent file, written by the application (Windows).
#include <windows.h>

#include <string>

#include "zq_crash_consent.h"

namespace {

// Environment variable |name|, or empty when unset or too long.
std::wstring Variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, static_cast<DWORD>(sizeof value / sizeof value[0]));
  // A return of 0 covers both an unset and an empty variable. When the buffer is too small, the
  // call returns the size it needs, so a length of 32768 or more means that value holds no usable
  // text.
  return length == 0 || length >= sizeof value / sizeof value[0] ? std::wstring() : std::wstring(value, length);
}

// Whether |name| is one plain path component.
bool IsComponent(const std::wstring& name) {
  // The name is appended to the roaming folder, so a separator, a colon or ".." could lead
  // elsewhere: "a\b" and "a/b" are both refused.
  return !name.empty() && name != L"." && name != L".." && name.size() <= 255 &&
         name.find_first_of(L"/\\:") == std::wstring::npos;
}

}  // namespace

extern "C" int zq_crash_client_set_upload_consent(int given) {
  const std::wstring name = Variable(L"crash_report_app_name");
  if (!IsComponent(name)) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  const std::wstring roaming = Variable(L"APPDATA");
  if (roaming.empty()) return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  const std::wstring folder = roaming + L"\\" + name;
  // Only the last level is created, so a missing roaming folder is an error.
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, so the attributes decide. A
  // junction or symbolic link is refused, as it would send the write to another place.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  }
  const std::wstring path = folder + L"\\zq_upload_consent";
  // The process id keeps two processes that write at once from sharing a temporary file.
  const std::wstring temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  // One left by an earlier process of this id, which crashed mid-write.
  DeleteFileW(temporary.c_str());
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  const char* text = given != 0 ? "1\n" : "0\n";
  DWORD written = 0;
  // The flush comes before the rename, so the final name is not given to bytes still waiting in
  // the cache.
  const bool whole = WriteFile(file, text, 2, &written, nullptr) && written == 2 && FlushFileBuffers(file);
  // The handle shares nothing, so the move below would fail while it is open.
  CloseHandle(file);
  if (!whole || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temporary.c_str());
    return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  }
  return ZQ_CRASH_CLIENT_OK;
}
