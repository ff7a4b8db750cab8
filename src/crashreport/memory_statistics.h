// Memory figures of the machine and of the crashed process, added to the
// crash information text.
#ifndef ZQ_CRASHREPORT_MEMORY_STATISTICS_H_
#define ZQ_CRASHREPORT_MEMORY_STATISTICS_H_

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "crashreport/crash_context.h"
#include "platform/system_memory.h"

namespace zq {

// The process's memory use in bytes.
struct ProcessMemory {
  std::uint64_t private_working_set = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t virtual_size = 0;
};

// A byte count in whole MiB, truncated ("0" below one MiB).
std::string MebibyteText(std::uint64_t bytes);

// Sets the eight "sys_commit_*" and "sys_phys_memory_*" entries of |map|
// from |info|. A zero limit or total gives a percentage of 0, and an
// available amount that would be negative gives 0.
void AddSystemMemoryEntries(const platform::PerformanceInfo& info,
                            std::map<std::string, std::string>* map);

// The same from the machine's own figures; nothing when they cannot be read.
void QuerySystemMemory(std::map<std::string, std::string>* map);

// The crashed process's memory use, or the failure text.
std::variant<ProcessMemory, std::string> QueryProcessMemory(std::uint32_t process_id);

// Merges the machine's and the process's figures into |context|'s
// crash_info (replacing entries of the same keys).
void AddMemoryStatistics(std::uint32_t process_id, CrashContext* context);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_MEMORY_STATISTICS_H_
