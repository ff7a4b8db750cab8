#include "crashreport/crash_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "platform/platform_native.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Resets the process-wide records around each test.
class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    GlobalCrashReporterConfig() = CrashReporterConfig();
    GlobalCrashContext() = CrashContext();
  }
};

TEST_F(CrashReportTest, DumpNamesAndDirectory) {
  EXPECT_EQ(RegularDumpName("App.exe", 123456789), "App.exe_123456789.dmp");
  EXPECT_EQ(RegularDumpName("", 0), "_0.dmp");
  EXPECT_EQ(FullDumpPath("/d/App.exe_12.dmp"), "/d/App.exe_12_full.dmp");

  const std::string temp = DumpTempDirectory();
  EXPECT_EQ(GetDumpDirectory(), temp + kPathSeparator) << "no application name: one more separator";
  GlobalCrashContext().app_name = "App";
  EXPECT_EQ(GetDumpDirectory(), temp + "App" + kPathSeparator);
  GlobalCrashReporterConfig().crash_dump_dir = "/configured/dir";
  EXPECT_EQ(GetDumpDirectory(), "/configured/dir") << "used exactly as configured";
}

TEST_F(CrashReportTest, PruningKeepsTheNewestOfOurFullDumps) {
  test::ScopedTempDir dir;
  const auto make = [&](const char* name) {
    test::WriteFileOrFail(dir.path() / name, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct creation times
  };
  make("App.exe_1_full.dmp");
  make("Other.exe_2_full.dmp");     // another application's: spared
  make("App.exe_3_full.DMP");       // not ".dmp" exactly: spared
  make("App.exe_4.dmp");            // a regular dump: not matched
  make("App.exe_5_full.dmp");       // the newest: kept
  GlobalCrashContext().app_name = "App";
  PruneFullMinidumps(dir.Utf8() + kPathSeparator, kFullDumpPattern);

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(test::PathToUtf8(entry.path().filename()));
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"App.exe_3_full.DMP", "App.exe_4.dmp",
                                            "App.exe_5_full.dmp", "Other.exe_2_full.dmp"}));

  // Without an application name every older full dump goes.
  GlobalCrashContext().app_name.clear();
  make("Third.exe_6_full.dmp");
  PruneFullMinidumps(dir.Utf8() + kPathSeparator, kFullDumpPattern);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Other.exe_2_full.dmp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "App.exe_5_full.dmp"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Third.exe_6_full.dmp"));
}

TEST_F(CrashReportTest, UncreatableDumpFileGivesNoPath) {
  test::ScopedTempDir dir;
  test::WriteFileOrFail(dir.path() / "file", "x");
  // A dump directory below a regular file cannot exist.
  GlobalCrashReporterConfig().crash_dump_dir = dir.Child("file/dumps");
  testing::internal::CaptureStderr();
  EXPECT_EQ(WriteMinidump(1, 1, 0, 0, {}), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing is logged";
}

TEST_F(CrashReportTest, DumpsOfTheSameMillisecondGetFilesOfTheirOwn) {
  test::ScopedTempDir dir;
  GlobalCrashReporterConfig().crash_dump_dir = dir.Utf8();
  GlobalCrashContext().executable_name = "App";
  // No process to dump: each call leaves its (failed) file behind, quickly
  // enough that several share a tick count.
  constexpr int kDumps = 8;
  testing::internal::CaptureStderr();
  for (int i = 0; i < kDumps; ++i) WriteMinidump(1, 1, 0, 0, {});
  testing::internal::GetCapturedStderr();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("App_")) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, kDumps);
}

}  // namespace
}  // namespace zq
