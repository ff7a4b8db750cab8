// Memory figures of the machine and of one process.
#ifndef ZQ_PLATFORM_SYSTEM_MEMORY_H_
#define ZQ_PLATFORM_SYSTEM_MEMORY_H_

#include <cstdint>
#include <optional>

namespace zq::platform {

// The machine's performance information, in pages of |page_size| bytes
// (Windows: K32GetPerformanceInfo; Linux: /proc/meminfo, Committed_AS,
// CommitLimit, MemTotal and MemAvailable).
struct PerformanceInfo {
  std::uint64_t commit_total = 0;
  std::uint64_t commit_limit = 0;
  std::uint64_t physical_total = 0;
  std::uint64_t physical_available = 0;
  std::uint64_t page_size = 0;
};

// nullopt when the information cannot be read.
std::optional<PerformanceInfo> QueryPerformanceInfo();

// Memory use of one process, in bytes, or why it is not known.
struct ProcessMemoryCounters {
  enum class Status {
    kOk,
    kSizeQueryFailed,  // the list's size could not be asked for (status set)
    kListQueryFailed,  // the list could not be read (status set)
    kNotFound,         // no process has the id
  };
  Status status = Status::kNotFound;
  std::int32_t query_status = 0;  // the platform's status code of a failed query
  std::uint64_t private_working_set = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t virtual_size = 0;
};

// Windows: NtQuerySystemInformation's process list (class 5). Linux:
// /proc/<pid>/status (VmSize; RssAnon + VmSwap) and smaps_rollup
// (Private_Clean + Private_Dirty); kNotFound when /proc/<pid> is missing.
ProcessMemoryCounters QueryProcessMemoryCounters(std::uint32_t process_id);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_SYSTEM_MEMORY_H_
