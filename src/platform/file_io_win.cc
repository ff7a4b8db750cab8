/*
 * Tests whether a path exists and reads a file into a string through the Win32 wide-character
 * calls, converting each UTF-8 path first. A read opens the file, appends blocks until the end and
 * closes the handle on every return path through a scoped owner. Failures are turned into one line
 * of text that names the failing call and its error code.
 */
#include "platform/file_io.h"

#include <windows.h>

#include "platform/wide_string_win.h"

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

  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so this is the value to test.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// "<operation>: <system message> (<code>)" for |code| from GetLastError.
std::string DescribeError(const char* operation, DWORD code) {
  // FormatMessageW allocates the buffer and stores its address here; LocalFree must release it.
  // For a code without a system message the pointer stays null and the length 0, so the result
  // shrinks to the form "ReadFile: (1234)".
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text(message != nullptr ? message : L"", length);
  if (message != nullptr) LocalFree(message);
  // System messages end with a line break, which would split the one-line result before its code.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  std::string result = std::string(operation) + ": ";
  if (!text.empty()) result += WideToUtf8(text) + " ";
  return result + "(" + std::to_string(code) + ")";
}

}  // namespace

bool PathExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error) {
  // Other writers may keep the file open (a log being appended to).
  ScopedFileHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    if (error != nullptr) *error = DescribeError("CreateFileW", GetLastError());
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
    // A successful read of zero bytes marks the end of the file.
    if (read == 0) break;
    content.append(buffer, read);
  }
  return content;
}

}  // namespace zq::platform
