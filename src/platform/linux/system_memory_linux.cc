/*
 * Turns text from /proc into memory figures. Both queries parse through KilobyteField but treat a
 * missing field differently: the system-wide one gives up as a whole, the per-process one counts
 * it as 0. System totals come out in pages, process figures in bytes.
 */
#include "platform/system_memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace zq::platform {
namespace {

// The value of the "<key>:" line of a /proc file in kB, converted to bytes.
std::optional<std::uint64_t> KilobyteField(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // The colon must follow the key directly, so a longer field name that merely begins with the
    // key does not match.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      const std::string digits(line.substr(key.size() + 1));
      char* tail = nullptr;
      const unsigned long long value = std::strtoull(digits.c_str(), &tail, 10);
      // strtoull skips the blanks before the number and stops at the unit. A tail still at the
      // start means there were no digits.
      if (tail == digits.c_str()) return std::nullopt;
      return static_cast<std::uint64_t>(value) * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PerformanceInfo> QueryPerformanceInfo() {
  const auto meminfo = ReadWholeFile("/proc/meminfo");
  const long page = sysconf(_SC_PAGESIZE);
  if (!meminfo || page <= 0) return std::nullopt;
  const auto commit_total = KilobyteField(*meminfo, "Committed_AS");
  const auto commit_limit = KilobyteField(*meminfo, "CommitLimit");
  const auto physical_total = KilobyteField(*meminfo, "MemTotal");
  const auto physical_available = KilobyteField(*meminfo, "MemAvailable");
  if (!commit_total || !commit_limit || !physical_total || !physical_available) return std::nullopt;
  const auto page_size = static_cast<std::uint64_t>(page);
  // With 4096-byte pages, a field of 8192 kB arrives here as 8388608 bytes and becomes 2048 pages.
  return PerformanceInfo{*commit_total / page_size, *commit_limit / page_size,
                         *physical_total / page_size, *physical_available / page_size, page_size};
}

ProcessMemoryCounters QueryProcessMemoryCounters(std::uint32_t process_id) {
  ProcessMemoryCounters counters;
  const std::string dir = "/proc/" + std::to_string(process_id) + "/";
  const auto status = ReadWholeFile(dir + "status");
  if (!status) return counters;  // kNotFound
  // When this file cannot be read, private_working_set is 0 while the status stays kOk.
  const auto rollup = ReadWholeFile(dir + "smaps_rollup").value_or("");
  counters.status = ProcessMemoryCounters::Status::kOk;
  counters.virtual_size = KilobyteField(*status, "VmSize").value_or(0);
  // Anonymous memory counts whether it is resident or swapped out.
  counters.private_bytes =
      KilobyteField(*status, "RssAnon").value_or(0) + KilobyteField(*status, "VmSwap").value_or(0);
  counters.private_working_set = KilobyteField(rollup, "Private_Clean").value_or(0) +
                                 KilobyteField(rollup, "Private_Dirty").value_or(0);
  return counters;
}

}  // namespace zq::platform
