/*
 * Adds memory figures to the crash information by parsing its text into a map, setting entries and
 * formatting the map back. The machine's figures arrive as page counts and are scaled by the page
 * size, while the process's figures are already bytes. Unreadable machine figures add no entries,
 * but a failed process query leaves its reason in the map.
 */
#include "crashreport/memory_statistics.h"

namespace zq {

std::string MebibyteText(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)); }

void AddSystemMemoryEntries(const platform::PerformanceInfo& info,
                            std::map<std::string, std::string>* map) {
  // The amounts below are in pages: 262144 pages of 4096 bytes become "1024" MiB.
  const std::uint64_t page = info.page_size;
  // Linux lets committed memory exceed the limit (overcommit): no wrap-around.
  const std::uint64_t commit_available =
      info.commit_limit > info.commit_total ? info.commit_limit - info.commit_total : 0;
  const std::uint64_t physical_used = info.physical_total > info.physical_available
                                          ? info.physical_total - info.physical_available
                                          : 0;
  // Multiplying before dividing keeps the integer result useful: 3 of 4 gives 75, where dividing
  // first would give 0. The result is not capped, so overcommitted memory can show more than 100.
  const auto percent = [](std::uint64_t part, std::uint64_t whole) {
    return std::to_string(whole == 0 ? 0 : part * 100 / whole);
  };
  (*map)["sys_commit_total"] = MebibyteText(info.commit_total * page);
  (*map)["sys_commit_limit"] = MebibyteText(info.commit_limit * page);
  (*map)["sys_commit_available"] = MebibyteText(commit_available * page);
  (*map)["sys_commit_use_percent"] = percent(info.commit_total, info.commit_limit);
  (*map)["sys_phys_memory_total"] = MebibyteText(info.physical_total * page);
  (*map)["sys_phys_memory_available"] = MebibyteText(info.physical_available * page);
  (*map)["sys_phys_memory_used"] = MebibyteText(physical_used * page);
  (*map)["sys_phys_memory_use_percent"] = percent(physical_used, info.physical_total);
}

void QuerySystemMemory(std::map<std::string, std::string>* map) {
  if (const auto info = platform::QueryPerformanceInfo()) AddSystemMemoryEntries(*info, map);
}

std::variant<ProcessMemory, std::string> QueryProcessMemory(std::uint32_t process_id) {
  using Status = platform::ProcessMemoryCounters::Status;
  const platform::ProcessMemoryCounters counters = platform::QueryProcessMemoryCounters(process_id);
  switch (counters.status) {
    case Status::kOk:
      // The three values fill the struct by position and share one type, so a changed field order
      // would compile and silently swap the figures.
      return ProcessMemory{counters.private_working_set, counters.private_bytes,
                           counters.virtual_size};
    case Status::kSizeQueryFailed:
      return "fail to query buffer size, status=" + std::to_string(counters.query_status);
    case Status::kListQueryFailed:
      return "fail to query SystemProcessInformation, status=" +
             std::to_string(counters.query_status);
    case Status::kNotFound:
      // Leaves the switch for the text below, the only failure that names the process id instead
      // of a query status.
      break;
  }
  return "fail to find SYSTEM_PROCESS_INFORMATION with pid " + std::to_string(process_id);
}

void AddMemoryStatistics(std::uint32_t process_id, CrashContext* context) {
  // Starting from the parsed text keeps the entries that are already there, since the whole text
  // is replaced at the end.
  std::map<std::string, std::string> map = ParseCrashInfo(context->crash_info);
  QuerySystemMemory(&map);
  const auto process = QueryProcessMemory(process_id);
  // Either the three figures or the error entry is set in this call, not both.
  if (const auto* memory = std::get_if<ProcessMemory>(&process)) {
    map["sys_process_virtual_size"] = MebibyteText(memory->virtual_size);
    map["sys_process_private_bytes"] = MebibyteText(memory->private_bytes);
    map["sys_process_private_working_set"] = MebibyteText(memory->private_working_set);
  } else {
    map["sys_process_memory_info_err_msg"] = std::get<std::string>(process);
  }
  context->crash_info = FormatCrashInfo(map);
}

}  // namespace zq
