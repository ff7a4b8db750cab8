/*
 * Passes a crash from the module to the reporter in three steps that must run in order.
 * ReadRegistration checks the block in the crashed process and keeps its address, WriteException
 * uses that address to store the exception there, and RunReporter puts the address it returns on
 * the reporter's command line. A step that fails returns false or 0, and the caller then leaves
 * the crash unclaimed.
 */
#include "wer_handoff.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "protocol/handoff_block.h"
#include "protocol/wer_registration.h"

namespace zq::wer {
namespace {

namespace at = protocol::wer_offset;

// Time for the reporter to start, on top of the release's wait; the wait
// itself is bounded too, whatever the block says.
constexpr DWORD kStartAllowanceMs = 30000;
constexpr DWORD kMaxWaitMs = 10 * 60 * 1000;

std::uint32_t LoadU32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

bool WriteRemote(HANDLE process, std::uintptr_t address, const void* data, std::size_t size) {
  SIZE_T written = 0;
  return WriteProcessMemory(process, reinterpret_cast<void*>(address), data, size, &written) && written == size;
}

// Owns a handle.
struct Handle {
  // Null means nothing to close. Each handle needs a single owner, as a copy of this struct would
  // close it again.
  HANDLE value = nullptr;
  ~Handle() {
    if (value != nullptr) CloseHandle(value);
  }
};

}  // namespace

bool ReadRegistration(HANDLE process, std::uintptr_t address, Registration* out) {
  // Only the bytes before the pointers' slot are read; that slot is filled later by
  // WriteException.
  std::vector<std::uint8_t> block(at::kPointers);
  SIZE_T read = 0;
  if (address == 0 || address % 16 != 0 ||
      !ReadProcessMemory(process, reinterpret_cast<const void*>(address), block.data(), block.size(), &read) ||
      read != block.size()) {
    return false;
  }
  if (LoadU32(&block[at::kMagic]) != protocol::kWerRegistrationMagic ||
      LoadU32(&block[at::kVersion]) != protocol::kWerRegistrationVersion) {
    return false;
  }
  std::wstring path;
  // A path with no terminator within the field runs out of the loop and is refused. |out| is
  // written only after every check has passed.
  for (std::size_t i = 0; i < protocol::kWerReporterPathUnits; ++i) {
    wchar_t unit = 0;
    std::memcpy(&unit, &block[at::kReporterPath + 2 * i], sizeof unit);
    if (unit == L'\0') {
      // Absolute: a drive ("C:\") or a UNC path ("\\server\").
      const bool absolute = (path.size() > 2 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
                            path.starts_with(L"\\\\");
      // A relative path would be resolved against this process's current directory, not the
      // crashed one's. "C:app.exe" is refused as well, since no separator follows the colon.
      if (!absolute) return false;
      out->address = address;
      out->reporter_path = std::move(path);
      out->wait_ms = LoadU32(&block[at::kWaitMs]);
      return true;
    }
    path += unit;
  }
  return false;
}

bool IsClaimedCode(DWORD code) {
  // STATUS_STACK_BUFFER_OVERRUN (every __fastfail), STATUS_HEAP_CORRUPTION,
  // STATUS_FAIL_FAST_EXCEPTION.
  return code == 0xC0000409 || code == 0xC0000374 || code == 0xC0000602;
}

std::uintptr_t WriteException(HANDLE process, const Registration& registration, const EXCEPTION_RECORD& record,
                              const CONTEXT& context) {
  static_assert(sizeof(EXCEPTION_RECORD) == protocol::kWerExceptionRecordSize);
  static_assert(sizeof(CONTEXT) == protocol::kWerContextSize);
  const std::uintptr_t pointers = registration.address + at::kPointers;
  // Both are addresses in the crashed process, laid out like a 64-bit EXCEPTION_POINTERS: record
  // first, then context. They are written last, after the data they point to.
  const std::uint64_t addresses[2] = {registration.address + at::kRecord, registration.address + at::kContext};
  if (!WriteRemote(process, registration.address + at::kRecord, &record, sizeof record) ||
      !WriteRemote(process, registration.address + at::kContext, &context, sizeof context) ||
      !WriteRemote(process, pointers, addresses, sizeof addresses)) {
    return 0;
  }
  return pointers;
}

bool RunReporter(const Registration& registration, HANDLE process, DWORD thread_id, std::uintptr_t pointers) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // Manual reset, initially unset: once the reporter sets it, it stays set for the final check
  // below.
  Handle event{CreateEventW(&inheritable, TRUE, FALSE, nullptr)};
  Handle crashed;
  if (event.value == nullptr ||
      !DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &crashed.value, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  // "/crash:<pid>:<tid>:<process>:<event>:<pointers>", as the client's own
  // argument hand-off writes it.
  wchar_t command_line[128];
  std::swprintf(command_line, sizeof command_line / sizeof command_line[0], L"%hs%lu:%lu:%016llX:%016llX:%016llX",
                protocol::kArgumentHandoffPrefix, GetProcessId(process), thread_id,
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(crashed.value)),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event.value)),
                static_cast<unsigned long long>(pointers));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION reporter{};
  if (!CreateProcessW(registration.reporter_path.c_str(), command_line, nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &reporter)) {
    return false;
  }
  Handle reporter_process{reporter.hProcess};
  Handle reporter_thread{reporter.hThread};
  // Limiting before adding keeps the sum from wrapping and from becoming INFINITE: a wait of 5000
  // gives 35000 ms, and the largest possible value gives 630000 ms.
  const DWORD wait = (registration.wait_ms < kMaxWaitMs ? registration.wait_ms : kMaxWaitMs) + kStartAllowanceMs;
  // Waiting on the process too ends the wait early when the reporter dies without releasing the
  // crash.
  const HANDLE waits[2] = {event.value, reporter.hProcess};
  WaitForMultipleObjects(2, waits, FALSE, wait);
  // The event alone decides: a reporter that released the crash and then ended still counts as
  // success. After a time-out the reporter is not terminated; only the handles here are closed.
  return WaitForSingleObject(event.value, 0) == WAIT_OBJECT_0;
}

}  // namespace zq::wer
