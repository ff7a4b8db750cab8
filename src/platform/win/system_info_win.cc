/*
 * Describes the machine and its Windows version as UTF-8 text, with an empty string where a lookup
 * fails.
 */
#include "platform/system_info.h"

#include <windows.h>

#include "platform/win/wide_string_win.h"

namespace zq::platform {
namespace {

// The string value "SystemProductName" of HKLM\|key|; empty on failure.
std::wstring ReadProductName(const wchar_t* key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
  wchar_t buffer[512] = {};
  // One wchar_t is held back, so the zeroed buffer still ends in a NUL when the stored string has
  // none.
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  const LONG status = RegQueryValueExW(opened, L"SystemProductName", nullptr, &type,
                                       reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  // The size comes back in bytes and includes a stored terminator: "AB" with its NUL gives 6
  // bytes, so 3 units, and the loop below trims that to 2.
  std::wstring value(buffer, size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

}  // namespace

std::string NativeArchitectureName() {
  SYSTEM_INFO info {};
  // Unlike GetSystemInfo, this gives a 32-bit process on 64-bit Windows the machine's own
  // architecture.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case 0: return "x86";
    case 9: return "x86_64";
    case 6: return "ia64";
    case 12: return "arm64";
    default: return {};
  }
}

std::string SystemProductName() {
  for (const wchar_t* key : {L"HARDWARE\\DESCRIPTION\\System\\BIOS",
                             L"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                             L"SYSTEM\\HardwareConfig\\Current"}) {
    // The first key with a usable value wins; a missing, non-string or empty value moves on to the
    // next key.
    const std::wstring value = ReadProductName(key);
    if (!value.empty()) return WideToUtf8(value);
  }
  return {};
}

std::string OsVersionText() {
  OSVERSIONINFOEXW info {};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return {};
  return FormatOsVersion(static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion),
                         static_cast<int>(info.dwBuildNumber), info.wServicePackMajor,
                         info.wServicePackMinor);
}

std::string OsName() { return "windows"; }

}  // namespace zq::platform
