/*
 * Checks the memory entries that a crash report gains, mostly with fixed inputs so that the
 * expected texts can be worked out by hand. The first tests cover the conversion from bytes to MiB
 * text and the step from page counts to map entries. The last one runs the whole path on a crash
 * context, where the entries are merged into its crash information text.
 */
#include "crashreport/memory_statistics.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

using Map = std::map<std::string, std::string>;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(MemoryStatistics, MebibytesAreTruncated) {
  EXPECT_EQ(MebibyteText(0), "0");
  EXPECT_EQ(MebibyteText(1048575), "0");
  EXPECT_EQ(MebibyteText(1048576), "1");
  EXPECT_EQ(MebibyteText(1992294), "1");  // 1.9 MiB
  EXPECT_EQ(MebibyteText(512 * 1024), "0");
  // The largest input, 2^64 - 1 bytes, gives 2^44 - 1 after truncation.
  EXPECT_EQ(MebibyteText(~std::uint64_t{0}), "17592186044415");
}

TEST(MemoryStatistics, SystemEntriesFromPageCounts) {
  // 16 GiB of which 6 GiB are available, in 4 KiB pages; commit 10 of 20 GiB.
  const std::uint64_t page = 4096;
  // An entry already under a system key is replaced by the measured value, while unrelated keys
  // stay.
  Map map{{"sys_commit_total", "from the application"}, {"app", "kept"}};
  AddSystemMemoryEntries({10 * kGiB / page, 20 * kGiB / page, 16 * kGiB / page, 6 * kGiB / page, page},
                         &map);
  // Physical use is 10240 of 16384 MiB, 62.5 percent, which is cut to 62.
  EXPECT_EQ(map, (Map{{"app", "kept"},
                      {"sys_commit_available", "10240"},
                      {"sys_commit_limit", "20480"},
                      {"sys_commit_total", "10240"},
                      {"sys_commit_use_percent", "50"},
                      {"sys_phys_memory_available", "6144"},
                      {"sys_phys_memory_total", "16384"},
                      {"sys_phys_memory_used", "10240"},
                      {"sys_phys_memory_use_percent", "62"}}));
}

TEST(MemoryStatistics, OvercommitAndZeroTotalsDoNotWrapOrDivideByZero) {
  Map map;
  // With 300 pages committed against a limit of 200, the unsigned difference would wrap, so 0 is
  // expected.
  AddSystemMemoryEntries({300, 200, 0, 0, 4096}, &map);
  EXPECT_EQ(map["sys_commit_available"], "0");
  EXPECT_EQ(map["sys_commit_use_percent"], "150");
  EXPECT_EQ(map["sys_phys_memory_use_percent"], "0");
  EXPECT_EQ(map["sys_phys_memory_used"], "0");
}

TEST(MemoryStatistics, MissingProcessGivesTheFailureTextOnly) {
  CrashContext context;
  context.crash_info = "sys_process_virtual_size:9#x:1";
  AddMemoryStatistics(0xFFFFFFF0u, &context);
  const Map map = ParseCrashInfo(context.crash_info);
  EXPECT_EQ(map.at("sys_process_memory_info_err_msg"),
            "fail to find SYSTEM_PROCESS_INFORMATION with pid 4294967280");
  EXPECT_EQ(map.count("sys_process_private_bytes"), 0u);
  EXPECT_EQ(map.at("x"), "1");
  EXPECT_EQ(context.crash_info, FormatCrashInfo(map)) << "sorted, every piece ends with #";
  EXPECT_EQ(map.count("sys_phys_memory_total"), 1u);
}

}  // namespace
}  // namespace zq
