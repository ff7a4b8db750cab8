// The memory figures against the machine's own sources, read here
// independently of the product code.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crashreport/memory_statistics.h"

namespace zq {
namespace {

// kB value of |key| in the /proc file |path|.
long long ProcKilobytes(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// |a| and |b| (MiB texts) within |slack| of each other.
void ExpectNear(const std::string& a, long long b, long long slack, const char* what) {
  EXPECT_LE(std::llabs(std::atoll(a.c_str()) - b), slack) << what << ": " << a << " vs " << b;
}

TEST(MemoryStatisticsLinux, MatchesProcMeminfoAndStatus) {
  std::map<std::string, std::string> map;
  QuerySystemMemory(&map);
  ASSERT_EQ(map.size(), 8u);
  const long long total = ProcKilobytes("/proc/meminfo", "MemTotal") / 1024;
  const long long limit = ProcKilobytes("/proc/meminfo", "CommitLimit") / 1024;
  EXPECT_EQ(std::atoll(map["sys_phys_memory_total"].c_str()), total);
  EXPECT_EQ(std::atoll(map["sys_commit_limit"].c_str()), limit);
  ExpectNear(map["sys_phys_memory_available"], ProcKilobytes("/proc/meminfo", "MemAvailable") / 1024,
             64, "available");
  ExpectNear(map["sys_commit_total"], ProcKilobytes("/proc/meminfo", "Committed_AS") / 1024, 64,
             "committed");

  const auto process = QueryProcessMemory(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(std::holds_alternative<ProcessMemory>(process));
  const auto& memory = std::get<ProcessMemory>(process);
  const long long vm_kb = ProcKilobytes("/proc/self/status", "VmSize");
  EXPECT_LE(std::llabs(static_cast<long long>(memory.virtual_size / 1024) - vm_kb), 16 * 1024);
  EXPECT_GT(memory.private_bytes, 0u);
  EXPECT_GT(memory.private_working_set, 0u);
  EXPECT_LE(memory.private_working_set, memory.virtual_size);
}

}  // namespace
}  // namespace zq
