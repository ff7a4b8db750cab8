// The copy of one attachment's tail on Windows.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "crashreport/report_attachments.h"
#include "platform/win/wide_string_win.h"

namespace zq {
namespace {

// Closes a handle on scope exit.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as null; neither may be
  // passed to CloseHandle.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// |code| from GetLastError as a short phrase: the common ones in the words
// the Linux copy uses, the others as the system says them.
std::string ErrorText(DWORD code) {
  // The phrases returned here carry no number; any other code ends with it in brackets, as in
  // "error (n)" when the system has no text for n.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "File exists";
    case ERROR_SHARING_VIOLATION: return "in use by another process";
    default: break;
  }
  wchar_t* message = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the pointer argument, hence the cast of &message and the LocalFree below. Inserts are
  // ignored because no arguments are given for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  // On failure message is still null and length 0, which gives an empty text.
  std::wstring text(message != nullptr ? message : L"", length);
  if (message != nullptr) LocalFree(message);
  // System messages usually end with a full stop and a line break; both go, since callers put the
  // phrase in the middle of a line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return (text.empty() ? std::string("error") : platform::WideToUtf8(text)) + " (" + std::to_string(code) + ")";
}

// A security descriptor that lets only the current user in: the copy is
// private whatever the folder's inherited rights are.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    // Called without a buffer, this is expected to fail and only to report the size needed; the
    // second call fills the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool have_user = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!have_user) return;
    // The SID lies inside user_, so that buffer must stay unchanged until AddAccessAllowedAce has
    // copied the SID into the list.
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so this is four bytes
    // more than needed: for a SID of 28 bytes, 8 + 12 + 28 = 48 where 44 would do.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    // The steps build on each other, and one failure leaves ready_ false. The descriptor keeps a
    // pointer to the list instead of a copy, and SE_DACL_PROTECTED stops the folder's inheritable
    // entries from being added.
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    // attributes_ points to descriptor_, which points into acl_. The object must therefore stay
    // where it was built, and alive, until the file has been created with get().
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    ready_ = true;
  }
  // Null when the descriptor could not be made (the folder's rights apply).
  SECURITY_ATTRIBUTES* get() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

// Zero stands both for an empty file and for a size that could not be read.
std::uint64_t SizeOf(HANDLE file) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(file, &size) && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

}  // namespace

AttachmentCopy CopyAttachmentTail(const std::string& source, std::uint64_t max_bytes, const std::string& destination) {
  AttachmentCopy copy;
  copy.source = source;
  // The final reparse point itself is opened, never what it names; backup
  // semantics let a folder open so that it is named as one.
  const Handle in(CreateFileW(platform::Utf8ToWide(source).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!in.valid()) {
    copy.line = "cannot open: " + ErrorText(GetLastError()) + ", not copied";
    return copy;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(in.get(), &info)) {
    // Pipes and character devices may give no file information, so the handle's type is asked
    // before the failure is reported as an error.
    const DWORD type = GetFileType(in.get());
    if (type == FILE_TYPE_CHAR) copy.line = "a device, not a regular file: not copied";
    else if (type == FILE_TYPE_PIPE) copy.line = "a pipe, not a regular file: not copied";
    else copy.line = "cannot read its status: " + ErrorText(GetLastError()) + ", not copied";
    return copy;
  }
  // Tested before the folder attribute because a junction or a link to a folder carries both; it
  // is to be named as a link.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    copy.line = "a link (reparse point): not followed, not copied";
    return copy;
  }
  const DWORD type = GetFileType(in.get());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    copy.line = "a folder, not a regular file: not copied";
    return copy;
  }
  if (type != FILE_TYPE_DISK) {
    copy.line = std::string(type == FILE_TYPE_PIPE ? "a pipe" : type == FILE_TYPE_CHAR ? "a device" : "not a file") +
                ", not a regular file: not copied";
    return copy;
  }
  const std::uint64_t size = SizeOf(in.get());
  // For a size of 100 and max_bytes of 30 the copy starts at 70; a file within the limit starts at
  // 0.
  const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
  PrivateSecurity security;
  // CREATE_NEW fails when the destination exists, and a share mode of 0 keeps others from opening
  // the copy while it is written. DELETE access is asked for because the cleanup after a failed
  // write marks the file for deletion through this same handle.
  const Handle out(CreateFileW(platform::Utf8ToWide(destination).c_str(), GENERIC_WRITE | DELETE, 0, security.get(),
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.valid()) {
    copy.line = "cannot create the copy " + destination + ": " + ErrorText(GetLastError());
    return copy;
  }
  std::vector<char> buffer(64u << 10);
  // The code is kept in a variable because the calls made before the message is built can replace
  // the value of GetLastError.
  DWORD read_error = ERROR_SUCCESS;
  // The range is fixed by the size read before the copy, so the loop ends even when the source
  // keeps growing.
  while (copy.bytes < size - start) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size - start - copy.bytes));
    const std::uint64_t at = start + copy.bytes;
    // The handle is not opened for overlapped use, so ReadFile still waits; the structure only
    // gives the offset, split into two halves. An offset of 5 GiB (5368709120) becomes OffsetHigh
    // 1 and Offset 1073741824.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(in.get(), buffer.data(), wanted, &got, &position)) {
      const DWORD code = GetLastError();
      // With an explicit offset, reading at or past the end fails with ERROR_HANDLE_EOF. This
      // means that the file became shorter, so it ends the copy without counting as a read error.
      if (code != ERROR_HANDLE_EOF) read_error = code;
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    // A short write is treated as a failure and is not resumed.
    if (!WriteFile(out.get(), buffer.data(), got, &put, nullptr) || put != got) {
      copy.line = "cannot write the copy " + destination + ": " + ErrorText(GetLastError());
      // No partial copy goes up as if it were whole: it goes when closed.
      FILE_DISPOSITION_INFO remove{TRUE};
      SetFileInformationByHandle(out.get(), FileDispositionInfo, &remove, sizeof remove);
      // stored is not set on this path, and the count goes back to 0 to match the removed copy.
      copy.bytes = 0;
      return copy;
    }
    copy.bytes += got;
  }
  copy.stored = destination;
  copy.line = "copied the last " + std::to_string(copy.bytes) + " of " + std::to_string(size) + " bytes";
  // Asked on the handle that is still open, so it concerns the file that was read even if the path
  // now names another.
  const std::uint64_t after = SizeOf(in.get());
  if (read_error != ERROR_SUCCESS) {
    copy.line += ", a read failed: " + ErrorText(read_error);
  } else if (after != size) {
    copy.line += after > size ? ", it grew while copied" : ", it shrank while copied";
  }
  return copy;
}

}  // namespace zq
