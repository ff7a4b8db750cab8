#include "platform/directories.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "base/path_component.h"
#include "platform/platform_native.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {
namespace {

// Longest path the wide functions accept ("\\?\" form), terminator included.
constexpr DWORD kMaxWidePath = 32768;

// Full path of the running executable, or empty text.
std::wstring ExecutablePathWide() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A truncated path fills the whole buffer.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= kMaxWidePath) return {};
    path.resize(path.size() * 2);
  }
}

// "\StringFileInfo\<language><code page>\ProductName", both numbers as four
// hexadecimal digits.
std::wstring ProductNameQuery(WORD language, WORD code_page) {
  constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring query = L"\\StringFileInfo\\";
  for (const WORD value : {language, code_page}) {
    for (int shift = 12; shift >= 0; shift -= 4) query.push_back(kDigits[(value >> shift) & 0xF]);
  }
  return query + L"\\ProductName";
}

}  // namespace

std::optional<std::string> GetExecutablePath() {
  const std::wstring path = ExecutablePathWide();
  if (path.empty()) return std::nullopt;
  return WideToUtf8(path);
}

std::optional<std::string> GetRoamingAppDataDirectory() {
  wchar_t path[MAX_PATH] = {};
  // Without CSIDL_FLAG_CREATE a folder that does not exist is a failure.
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
    return std::nullopt;
  }
  return WideToUtf8(path);
}

std::string GetTempDirectory() {
  std::wstring path(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = GetTempPathW(static_cast<DWORD>(path.size()), path.data());
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);  // the size needed, terminator included
  }
  if (path.back() != L'\\') path.push_back(L'\\');
  return WideToUtf8(path);
}

std::string GetExecutableProductName() {
  const std::wstring path = ExecutablePathWide();
  if (path.empty()) return {};
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};

  // Pairs of language and code page; the first one names the resource's own.
  void* translation = nullptr;
  UINT translation_size = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation,
                      &translation_size) ||
      translation == nullptr || translation_size < 2 * sizeof(WORD)) {
    return {};
  }
  const WORD* pair = static_cast<const WORD*>(translation);
  const WORD language = pair[0];
  const WORD code_page = pair[1];
  const WORD user_language = GetUserDefaultLangID();
  constexpr WORD kWesternCodePage = 1252;
  const WORD candidates[][2] = {{language, code_page},
                                {user_language, code_page},
                                {language, kWesternCodePage},
                                {user_language, kWesternCodePage}};
  for (const auto& [candidate_language, candidate_code_page] : candidates) {
    void* value = nullptr;
    UINT length = 0;  // in characters, terminator included
    if (!VerQueryValueW(block.data(),
                        ProductNameQuery(candidate_language, candidate_code_page).c_str(), &value,
                        &length) ||
        value == nullptr) {
      continue;
    }
    const std::wstring_view text(static_cast<const wchar_t*>(value), length);
    return WideToUtf8(text.substr(0, text.find(L'\0')));
  }
  return {};
}

// GetTempPathW answers in a buffer of 260 characters.
constexpr std::size_t kMaxTempPathCharacters = 259;

// Room that the dump names need inside the dump directory: a separator and
// an executable's name of 20 bytes with the longest suffix of the files
// named after its dumps (40 bytes).
constexpr std::size_t kDumpNameRoom = 1 + 20 + 40;

std::string GetDefaultDumpDirectory(std::string_view app_name, std::string*) {
  const std::string temp = GetTempDirectory();
  if (temp.empty() || Utf8ToWide(temp).size() > kMaxTempPathCharacters) return {};
  // A long application name is shortened, so that its dumps' paths fit.
  const std::size_t room =
      kMaxPathLength > temp.size() + kDumpNameRoom ? kMaxPathLength - temp.size() - kDumpNameRoom : 0;
  return temp + FitPathComponent(app_name, room) + "\\";
}

}  // namespace zq::platform
