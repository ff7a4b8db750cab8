#include "test_support/child_process.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <utility>

#include "platform/win/wide_string_win.h"

namespace zq::test {
namespace {

using platform::Utf8ToWide;

// Owns a kernel handle; null and INVALID_HANDLE_VALUE both mean none.
class ScopedHandle final {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Makes handles inheritable for the life of the object, then restores their
// previous flags so that later children do not inherit them by accident.
class ScopedInheritance final {
 public:
  explicit ScopedInheritance(const std::vector<NativeHandleValue>& values) {
    for (const NativeHandleValue value : values) {
      const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
      DWORD flags = 0;
      if (!GetHandleInformation(handle, &flags)) {
        ok_ = false;
        continue;
      }
      if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) ok_ = false;
      saved_.push_back({handle, flags & HANDLE_FLAG_INHERIT});
    }
  }
  ~ScopedInheritance() {
    for (const auto& [handle, flag] : saved_)
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, flag);
  }
  ScopedInheritance(const ScopedInheritance&) = delete;
  ScopedInheritance& operator=(const ScopedInheritance&) = delete;

  bool ok() const { return ok_; }

 private:
  std::vector<std::pair<HANDLE, DWORD>> saved_;
  bool ok_ = true;
};

// Frees a block from GetEnvironmentStringsW.
struct EnvironmentStringsDeleter {
  void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
};

// Orders variable names as Windows does: ordinal, ignoring case.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// Argument 0 as the C run-time reads it: up to the first blank, or between
// quotes with no escapes. A quote inside it cannot be expressed.
std::wstring QuoteProgramName(std::wstring_view name) {
  if (!name.empty() && name.find_first_of(L" \t") == std::wstring_view::npos) {
    return std::wstring(name);
  }
  return L"\"" + std::wstring(name) + L"\"";
}

// Any later argument: quoted when it is empty or holds blanks or quotes;
// inside quotes, backslashes are doubled where they precede a quote (the
// argument's own, escaped too, or the closing one).
std::wstring QuoteArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring BuildCommandLine(const std::vector<std::string>& arguments) {
  std::wstring line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring wide = Utf8ToWide(arguments[i]);
    if (i > 0) line.push_back(L' ');
    line += i == 0 ? QuoteProgramName(wide) : QuoteArgument(wide);
  }
  return line;
}

// The child's environment block: ours, less the unset names, with the
// additions; sorted, each "name=value" NUL-terminated, then one more NUL.
std::wstring BuildEnvironmentBlock(const ChildProcessOptions& options) {
  std::map<std::wstring, std::wstring, NameLess> merged;
  const std::unique_ptr<wchar_t, EnvironmentStringsDeleter> ours(GetEnvironmentStringsW());
  for (const wchar_t* entry = ours.get(); entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Names of the hidden per-drive variables ("=C:") start with '='.
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) continue;
    merged[std::wstring(text.substr(0, equals))] = std::wstring(text.substr(equals + 1));
  }
  for (const auto& name : options.unset_environment) merged.erase(Utf8ToWide(name));
  for (const auto& [name, value] : options.environment) {
    const std::wstring wide_name = Utf8ToWide(name);
    merged.erase(wide_name);  // a name differing only in case replaces too
    merged[wide_name] = Utf8ToWide(value);
  }
  std::wstring block;
  for (const auto& [name, value] : merged) {
    block += name + L"=" + value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// An anonymous pipe whose write end the child inherits.
bool CreateOutputPipe(ScopedHandle* read_end, ScopedHandle* write_end) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  HANDLE read_handle = nullptr;
  HANDLE write_handle = nullptr;
  if (!CreatePipe(&read_handle, &write_handle, &attributes, 0)) return false;
  read_end->reset(read_handle);
  write_end->reset(write_handle);
  return SetHandleInformation(read_handle, HANDLE_FLAG_INHERIT, 0) != FALSE;
}

// Moves up to 64 KiB of what |pipe| holds into |sink| without blocking.
// False once every writer has closed its end and the pipe is empty.
bool ReadAvailable(HANDLE pipe, std::string* sink, bool* got_data) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  if (available == 0) return true;
  char buffer[65536];
  DWORD read = 0;
  const DWORD wanted = available < sizeof buffer ? available : sizeof buffer;
  if (!ReadFile(pipe, buffer, wanted, &read, nullptr)) return false;
  sink->append(buffer, read);
  *got_data = true;
  return true;
}

}  // namespace

ChildProcessResult RunChildProcess(const ChildProcessOptions& options) {
  ChildProcessResult result;
  ScopedHandle out_read, out_write, err_read, err_write;
  if (!CreateOutputPipe(&out_read, &out_write) || !CreateOutputPipe(&err_read, &err_write)) {
    return result;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  ScopedHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  const std::wstring program = Utf8ToWide(options.program);
  std::wstring command_line = BuildCommandLine(options.arguments);
  std::wstring environment = BuildEnvironmentBlock(options);
  PROCESS_INFORMATION info{};
  {
    // Every inheritable handle of ours goes to the child: callers start one
    // child at a time so that no other child's pipe leaks into it.
    const ScopedInheritance inheritance(options.inherited_handles);
    if (!inheritance.ok() ||
        !CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info)) {
      return result;
    }
  }
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);
  result.started = true;
  // Only the child holds the write ends now: the pipes report their end when
  // it (and whatever inherited them from it) closes them.
  out_write.reset();
  err_write.reset();
  null_input.reset();

  // Reads both pipes as data arrives, so that a child filling one of them
  // never blocks, until both are closed or the time-out.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  while (out_open || err_open) {
    bool got_data = false;
    if (out_open) out_open = ReadAvailable(out_read.get(), &result.standard_output, &got_data);
    if (err_open) err_open = ReadAvailable(err_read.get(), &result.standard_error, &got_data);
    if (!(out_open || err_open)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (got_data) continue;
    // Idle: wait a little, waking early when the child exits.
    if (exited) {
      Sleep(5);
    } else {
      exited = WaitForSingleObject(process.get(), 5) == WAIT_OBJECT_0;
    }
  }

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const DWORD wait_ms =
      result.timed_out || left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
  if (WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return result;
  }
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process.get(), &exit_code)) result.exit_code = static_cast<int>(exit_code);
  return result;
}

}  // namespace zq::test
