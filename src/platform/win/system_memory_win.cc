#include "platform/system_memory.h"

#include <windows.h>
#include <psapi.h>

#include <memory>

#include "platform/process_records.h"

namespace zq::platform {
namespace {

// ntdll's NtQuerySystemInformation; the status is an NTSTATUS.
using QuerySystemInformationFunction = LONG(NTAPI*)(ULONG information_class, void* information,
                                                    ULONG length, ULONG* returned_length);

constexpr ULONG kSystemProcessInformationClass = 5;
constexpr std::uint32_t kStatusInfoLengthMismatch = 0xC0000004;
constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
// Reported as the size query's status when ntdll lacks the query.
constexpr std::uint32_t kStatusProcedureNotFound = 0xC000007A;

// The query's address, resolved on the first call; initialising a
// function-local static is safe against concurrent first calls.
QuerySystemInformationFunction SystemInformationQuery() {
  static const QuerySystemInformationFunction query = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return QuerySystemInformationFunction{};
    return reinterpret_cast<QuerySystemInformationFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  }();
  return query;
}

ProcessMemoryCounters Failure(ProcessMemoryCounters::Status status, std::uint32_t code) {
  ProcessMemoryCounters counters;
  counters.status = status;
  counters.query_status = static_cast<std::int32_t>(code);
  return counters;
}

}  // namespace

std::optional<PerformanceInfo> QueryPerformanceInfo() {
  PERFORMANCE_INFORMATION info{};
  static_assert(sizeof info == 104, "the 64-bit PERFORMANCE_INFORMATION");
  if (!K32GetPerformanceInfo(&info, sizeof info)) return std::nullopt;
  return PerformanceInfo{info.CommitTotal, info.CommitLimit, info.PhysicalTotal,
                         info.PhysicalAvailable, info.PageSize};
}

ProcessMemoryCounters QueryProcessMemoryCounters(std::uint32_t process_id) {
  using Status = ProcessMemoryCounters::Status;
  const QuerySystemInformationFunction query = SystemInformationQuery();
  if (query == nullptr) return Failure(Status::kSizeQueryFailed, kStatusProcedureNotFound);

  ULONG needed = 0;
  const auto size_status = static_cast<std::uint32_t>(
      query(kSystemProcessInformationClass, nullptr, 0, &needed));
  if (size_status != kStatusInfoLengthMismatch && size_status != kStatusBufferTooSmall) {
    return Failure(Status::kSizeQueryFailed, size_status);
  }
  // Twice the size asked for leaves room for processes started meanwhile.
  // A size of 0, or one whose double does not fit in 32 bits, is unusable.
  if (needed == 0 || needed > MAXDWORD / 2) return Failure(Status::kSizeQueryFailed, size_status);
  const ULONG capacity = needed * 2;
  const auto buffer = std::make_unique<unsigned char[]>(capacity);
  ULONG returned = 0;
  const auto list_status = static_cast<std::uint32_t>(
      query(kSystemProcessInformationClass, buffer.get(), capacity, &returned));
  if (list_status != 0) return Failure(Status::kListQueryFailed, list_status);
  return FindProcessRecord(buffer.get(), returned < capacity ? returned : capacity, process_id);
}

}  // namespace zq::platform
