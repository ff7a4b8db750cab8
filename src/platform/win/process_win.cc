/*
 * Inspects processes through integer handles and lists those that are running. The queries leave
 * the caller's handle open and report failure as an empty string, nullopt or false. A command line
 * is found by following addresses in the target's memory, from its basic information to the PEB,
 * then the process parameters, then the text. OpenProcessForQuery supplies a handle for these
 * queries, held by an owner that closes it.
 */
#include "platform/process.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstring>
#include <string_view>

#include "platform/win/wide_string_win.h"

namespace zq::platform {
namespace {

HANDLE AsHandle(NativeHandleValue value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// Owns a kernel handle whose invalid value is INVALID_HANDLE_VALUE (toolhelp).
class ScopedSnapshot final {
 public:
  explicit ScopedSnapshot(HANDLE handle) : handle_(handle) {}
  ~ScopedSnapshot() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedSnapshot(const ScopedSnapshot&) = delete;
  ScopedSnapshot& operator=(const ScopedSnapshot&) = delete;

  // CreateToolhelp32Snapshot signals failure with INVALID_HANDLE_VALUE, so a test for null would
  // miss it.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// ntdll's NtQueryInformationProcess; the status is an NTSTATUS.
using QueryInformationProcessFunction = LONG(NTAPI*)(HANDLE process, ULONG information_class,
                                                     void* information, ULONG length,
                                                     ULONG* returned_length);

// A module-relative text from a 260-character buffer, in UTF-8: empty when
// |query| fails (0) or fills the buffer (260 or more: truncated).
template <typename Query>
std::string QueryModuleText(Query query) {
  constexpr DWORD kCapacity = 260;
  wchar_t buffer[kCapacity];
  const DWORD length = query(buffer, kCapacity);
  if (length == 0 || length >= kCapacity) return {};
  return WideToUtf8(std::wstring_view(buffer, length));
}

// Little-endian u64 at |offset| of |record| (bounds known to the caller).
std::uint64_t U64At(const unsigned char* record, std::size_t offset) {
  // Copied rather than read through a cast pointer, because a byte buffer need not be aligned for
  // a 64-bit value.
  std::uint64_t value = 0;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// Offsets in the 64-bit process records read by ReadProcessCommandLine.
constexpr ULONG kProcessBasicInformationClass = 0;
constexpr std::size_t kBasicInformationSize = 48;
constexpr std::size_t kPebBaseAddressOffset = 8;
constexpr std::size_t kPebSize = 712;
constexpr std::size_t kProcessParametersOffset = 32;
// Ends right after the last field used: the buffer address takes bytes 120 to 127.
constexpr std::size_t kProcessParametersSize = 128;
constexpr std::size_t kCommandLineLengthOffset = 112;   // u16, bytes
constexpr std::size_t kCommandLineBufferOffset = 120;  // address of UTF-16 text

}  // namespace

std::optional<std::uint32_t> ProcessIdOfHandle(NativeHandleValue process) {
  const DWORD id = GetProcessId(AsHandle(process));
  if (id == 0) return std::nullopt;
  return id;
}

std::string QueryExecutableBaseName(NativeHandleValue process) {
  return QueryModuleText([process](wchar_t* buffer, DWORD capacity) {
    // A null module stands for the process's main executable.
    return K32GetModuleBaseNameW(AsHandle(process), nullptr, buffer, capacity);
  });
}

std::string QueryExecutableFullPath(NativeHandleValue process) {
  return QueryModuleText([process](wchar_t* buffer, DWORD capacity) {
    return K32GetModuleFileNameExW(AsHandle(process), nullptr, buffer, capacity);
  });
}

std::optional<std::uint64_t> QueryProcessCreationTime(NativeHandleValue process) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(AsHandle(process), &creation, &exit, &kernel, &user)) return std::nullopt;
  // Joins the halves into one count of 100-nanosecond units since 1601: high 1 and low 5 give
  // 4294967301.
  return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

std::string ReadProcessCommandLine(NativeHandleValue process) {
  // Looked up on every call: ntdll is always loaded, GetProcAddress is cheap.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll");
  if (ntdll == nullptr) return {};
  const auto query = reinterpret_cast<QueryInformationProcessFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (query == nullptr) return {};

  unsigned char basic[kBasicInformationSize] = {};
  ULONG returned = 0;
  const LONG status = query(AsHandle(process), kProcessBasicInformationClass, basic,
                            sizeof basic, &returned);
  // Negative NTSTATUS values are errors or warnings. A returned size other than 48 means a record
  // of another layout, to which the offsets above would not apply.
  if (status < 0 || returned != sizeof basic) return {};

  unsigned char peb[kPebSize];
  // Without "::" this is the namespace's own function, which hides the Win32 one and also fails on
  // a short read.
  if (!ReadProcessMemory(process, U64At(basic, kPebBaseAddressOffset), peb, sizeof peb)) return {};
  unsigned char parameters[kProcessParametersSize];
  if (!ReadProcessMemory(process, U64At(peb, kProcessParametersOffset), parameters,
                         sizeof parameters)) {
    return {};
  }
  std::uint16_t length = 0;
  std::memcpy(&length, parameters + kCommandLineLengthOffset, sizeof length);
  // Room for L bytes of text and a terminator, zero-filled.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  if (!ReadProcessMemory(process, U64At(parameters, kCommandLineBufferOffset), text.data(),
                         length)) {
    return {};
  }
  // Drops the unused tail by cutting at the first zero, which leaves 5 characters of those 11
  // elements.
  text.resize(std::wcslen(text.c_str()));
  return WideToUtf8(text);
}

bool ReadProcessMemory(NativeHandleValue process, std::uint64_t address, void* buffer,
                       std::size_t size) {
  // Succeeds without looking at the address, as happens for a command line of length 0.
  if (size == 0) return true;
  SIZE_T read = 0;
  // A partial copy counts as failure, so true means the buffer was filled. After false its
  // contents must not be used.
  return ::ReadProcessMemory(AsHandle(process),
                             reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
                             buffer, size, &read) &&
         read == size;
}

// The list shows the moment of the snapshot: a process may have ended, and its id been reused, by
// the time the caller opens it.
std::optional<std::vector<ProcessEntry>> ListProcesses() {
  const ScopedSnapshot snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  std::vector<ProcessEntry> entries;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    entries.push_back({entry.th32ProcessID, WideToUtf8(entry.szExeFile)});
  }
  return entries;
}

ScopedProcessHandle::~ScopedProcessHandle() {
  if (valid_) CloseHandle(AsHandle(handle_));
}

ScopedProcessHandle::ScopedProcessHandle(ScopedProcessHandle&& other) noexcept
    : handle_(other.handle_), valid_(other.valid_) {
  // The source keeps the handle's number but gives up ownership; otherwise both destructors would
  // close the same handle.
  other.valid_ = false;
}

ScopedProcessHandle& ScopedProcessHandle::operator=(ScopedProcessHandle&& other) noexcept {
  // Without this test, moving an object onto itself would close its handle and leave it empty.
  if (this != &other) {
    if (valid_) CloseHandle(AsHandle(handle_));
    handle_ = other.handle_;
    valid_ = other.valid_;
    other.valid_ = false;
  }
  return *this;
}

ScopedProcessHandle OpenProcessForQuery(std::uint32_t process_id) {
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  // OpenProcess signals failure with null, unlike the snapshot call above.
  if (process == nullptr) return {};
  return ScopedProcessHandle(reinterpret_cast<std::uintptr_t>(process));
}

}  // namespace zq::platform
