// zq_fake_reporter.exe: stands in for zq_crash_reporter in the client's tests
// under Windows. It checks the handles it inherited from the crashed process
// and what they lead to, and writes "key=value" lines to the file that
// ZQ_FAKE_REPORTER_RECORD names once the crashed process has ended (or after
// 30 s). It sets the release event unless ZQ_FAKE_REPORTER_MODE is "hold".
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "handoff/command_line_switches.h"
#include "handoff/crash_handshake.h"
#include "platform/handoff.h"
#include "platform/process.h"
#include "platform/win/wide_string_win.h"

namespace {

using zq::platform::WideToUtf8;

constexpr std::uint64_t kMaxCrashInfo = 1 << 20;

class Record {
 public:
  template <typename Value>
  void Add(const std::string& key, const Value& value) {
    std::ostringstream line;
    line << key << '=' << value << '\n';
    text_ += line.str();
  }
  void AddHex(const std::string& key, std::uint64_t value) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(value));
    Add(key, hex);
  }
  // Writes the lines to |path| through a temporary file, so that a reader
  // never sees half of them.
  void WriteTo(const std::wstring& path) const {
    const std::filesystem::path target(path);
    std::filesystem::path temporary = target;
    temporary += L".tmp";
    std::ofstream(temporary, std::ios::binary) << text_;
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
  }

 private:
  std::string text_;
};

HANDLE AsHandle(zq::NativeHandleValue value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// The kernel object type of |handle| ("Process", "Event", "Section"), or
// what failed.
std::string ObjectTypeName(HANDLE handle) {
  alignas(8) unsigned char buffer[1024] = {};
  ULONG length = 0;
  const NTSTATUS status = NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length);
  if (status < 0) return "error";
  const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  return WideToUtf8(std::wstring_view(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t)));
}

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
  return length > 0 && length < std::size(value) ? std::wstring(value, length) : std::wstring();
}

// The crash as the argument or the block describes it.
std::optional<zq::CrashHandshakeBlock> ReadHandoff(const std::vector<std::string>& arguments, Record* record) {
  if (!arguments.empty() && arguments[0].starts_with(zq::kArgumentHandoffPrefix)) {
    record->Add("form", "args");
    const auto handshake = zq::ParseArgumentHandoff(arguments[0]);
    if (!handshake) return std::nullopt;
    zq::CrashHandshakeBlock block;
    block.handshake = *handshake;
    return block;
  }
  record->Add("form", "block");
  const zq::NativeHandleValue handle =
      zq::ParseHandleText(zq::GetSwitchValueASCII(arguments, zq::kSharedBlockSwitch));
  if (handle == 0) return std::nullopt;
  record->Add("mapping_type", ObjectTypeName(AsHandle(handle)));
  MEMORY_BASIC_INFORMATION region{};
  zq::platform::ScopedMappedView view(handle, zq::CrashHandshakeBlock::kSize);
  if (!view.valid()) return std::nullopt;
  if (VirtualQuery(view.data(), &region, sizeof region) != 0) record->Add("mapping_view_size", region.RegionSize);
  std::uint64_t reserved = 0;
  std::memcpy(&reserved, view.data(), sizeof reserved);
  record->AddHex("block_reserved", reserved);
  return zq::ReadHandshakeBlock(
      std::span<const std::uint8_t, zq::CrashHandshakeBlock::kSize>(view.data(), zq::CrashHandshakeBlock::kSize));
}

// The exception record and context that the exception pointers lead to, and
// the crash information text of the block, read from the crashed process.
void CheckMemory(const zq::CrashHandshakeBlock& block, bool block_form, Record* record) {
  const zq::NativeHandleValue process = block.handshake.process_handle;
  EXCEPTION_POINTERS pointers{};
  if (!zq::platform::ReadProcessMemory(process, block.handshake.exception_pointers, &pointers, sizeof pointers)) {
    record->Add("pointers_read", GetLastError());
    return;
  }
  record->Add("pointers_read", "ok");
  EXCEPTION_RECORD exception{};
  if (zq::platform::ReadProcessMemory(process, reinterpret_cast<std::uintptr_t>(pointers.ExceptionRecord),
                                      &exception, sizeof exception)) {
    record->AddHex("exception_code", exception.ExceptionCode);
    record->AddHex("exception_address", reinterpret_cast<std::uintptr_t>(exception.ExceptionAddress));
  }
  CONTEXT context{};
  if (zq::platform::ReadProcessMemory(process, reinterpret_cast<std::uintptr_t>(pointers.ContextRecord), &context,
                                      sizeof context)) {
    record->AddHex("context_rip", context.Rip);
  }
  if (block_form && block.crash_info_length > 0 && block.crash_info_length <= kMaxCrashInfo) {
    std::string text(block.crash_info_length, '\0');
    if (zq::platform::ReadProcessMemory(process, block.crash_info_address, text.data(), text.size())) {
      record->Add("crash_info", text);
    }
  }
}

// The process that thread |thread_id| belongs to; 0 when it cannot be opened.
DWORD ProcessOfThread(DWORD thread_id) {
  const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id);
  if (thread == nullptr) return 0;
  const DWORD process = GetProcessIdOfThread(thread);
  CloseHandle(thread);
  return process;
}

int Main(int argc, wchar_t** argv) {
  const std::wstring record_path = EnvironmentValue(L"ZQ_FAKE_REPORTER_RECORD");
  const std::wstring mode = EnvironmentValue(L"ZQ_FAKE_REPORTER_MODE");
  if (record_path.empty()) return 2;
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(WideToUtf8(argv[i]));

  Record record;
  record.Add("argc", argc);
  for (int i = 0; i < argc; ++i) record.Add("argv" + std::to_string(i), arguments[i]);
  // The installation folder that the client hands over; empty when none.
  record.Add("install_dir", WideToUtf8(EnvironmentValue(L"crash_report_install_dir")));
  const auto block = ReadHandoff(arguments, &record);
  if (block) {
    const zq::CrashHandshake& handshake = block->handshake;
    const HANDLE process = AsHandle(handshake.process_handle);
    const HANDLE event = AsHandle(handshake.event_handle);
    record.Add("pid", handshake.process_id);
    record.Add("tid", handshake.thread_id);
    record.AddHex("process_handle", handshake.process_handle);
    record.AddHex("event_handle", handshake.event_handle);
    record.AddHex("exception_pointers", handshake.exception_pointers);
    record.Add("crash_info_length", block->crash_info_length);
    record.Add("process_type", ObjectTypeName(process));
    record.Add("process_handle_pid", GetProcessId(process));
    record.Add("event_type", ObjectTypeName(event));
    record.Add("event_was_set", WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? 1 : 0);
    record.Add("thread_pid", ProcessOfThread(handshake.thread_id));
    record.Add("cmdline", zq::platform::ReadProcessCommandLine(handshake.process_handle));
    CheckMemory(*block, !arguments[0].starts_with(zq::kArgumentHandoffPrefix), &record);
    const bool release = mode != L"hold";
    record.Add("event_set", release && zq::platform::SignalEvent(handshake.event_handle) ? 1 : 0);
    // The crashed process ends after the release or its time-out; the
    // closing steps of a reporter run after that.
    record.Add("crashed_process_exited", WaitForSingleObject(process, 30000) == WAIT_OBJECT_0 ? 1 : 0);
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process, &exit_code)) record.AddHex("crashed_exit_code", exit_code);
  }
  record.WriteTo(record_path);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) { return Main(argc, argv); }
