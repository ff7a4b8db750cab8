#include "crashreport/crash_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/path_component.h"
#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "platform/clock.h"
#include "platform/platform_native.h"
#include "test_support/debug_output_capture.h"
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

  test::ScopedTempDir dir;
  GlobalCrashReporterConfig().crash_dump_dir = dir.Utf8();
  EXPECT_EQ(GetDumpDirectory(), dir.Utf8()) << "a private directory is used exactly as configured";
  GlobalCrashReporterConfig().crash_dump_dir = dir.Child("new");
  EXPECT_EQ(GetDumpDirectory(), dir.Child("new"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new")) << "a missing one is created";

  // The sweep has no crash: the configured name names the directory.
  GlobalCrashReporterConfig().app_name = "../App";
  EXPECT_EQ(DumpApplicationName(), "App");
  GlobalCrashContext().app_name = "Crashed";
  EXPECT_EQ(DumpApplicationName(), "Crashed");
}

TEST_F(CrashReportTest, PruningRemovesThisApplicationsFullDumpsOnly) {
  test::ScopedTempDir dir;
  const auto make = [&](const char* name) { test::WriteFileOrFail(dir.path() / name, "x"); };
  make("App.exe_1_full.dmp");
  make("App.exe_5_full.dmp");
  make("Other.exe_2_full.dmp");  // another application's: spared
  make("App.exe_3_full.DMP");    // not ".dmp" exactly: spared
  make("App.exe_4.dmp");         // a regular dump: not matched
  make("zq_app_7_full.dmp");     // the crashed executable's, though it lacks the application name
  make("zq_application_8_full.dmp");  // another executable's whose name merely begins alike
  GlobalCrashContext().app_name = "App";
  GlobalCrashContext().executable_name = "zq_app";
  PruneFullMinidumps(dir.Utf8() + kPathSeparator, kFullDumpPattern);

  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(test::PathToUtf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(left(), (std::vector<std::string>{"App.exe_3_full.DMP", "App.exe_4.dmp",
                                              "Other.exe_2_full.dmp", "zq_application_8_full.dmp"}));

  // Without an application name every full dump goes.
  GlobalCrashContext().app_name.clear();
  PruneFullMinidumps(dir.Utf8() + kPathSeparator, kFullDumpPattern);
  EXPECT_EQ(left(), (std::vector<std::string>{"App.exe_3_full.DMP", "App.exe_4.dmp"}));
}

TEST_F(CrashReportTest, ExistingFilesAreNeverWrittenAndFailedDumpsLeaveNothing) {
  test::ScopedTempDir dir;
  GlobalCrashReporterConfig().crash_dump_dir = dir.Utf8();
  GlobalCrashContext().app_name = "App";
  GlobalCrashContext().executable_name = "App";
  // Files prepared under the names of the next few hundred milliseconds.
  const std::uint32_t now = platform::GetTickCount32();
  constexpr std::uint32_t kPrepared = 400;
  for (std::uint32_t tick = now; tick < now + kPrepared; ++tick) {
    test::WriteFileOrFail(dir.path() / RegularDumpName("App", tick), "prepared");
  }
  const std::string regular = dir.Child("Own_1.dmp");
  test::WriteFileOrFail(dir.path() / "Own_1_full.dmp", "prepared");

  // No process to dump: each writer fails, and says why.
  testing::internal::CaptureStderr();
  test::DebugOutputCapture capture;
  EXPECT_EQ(WriteMinidump(1, 1, 0, 0, {}), "");
  EXPECT_EQ(WriteFullMinidump(1, 1, 0, 0, regular, {}), "");
  const std::vector<std::string> messages = capture.Finish();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(messages.size(), 2u);
  // Every name taken, or (when preparing the names outlasted them, as under
  // Wine) a name free and its dump removed.
  EXPECT_TRUE((messages[0].starts_with("[zq_crash] no dump written: cannot create ") &&
               messages[0].ends_with(": 64 names taken")) ||
              messages[0].starts_with("[zq_crash] incomplete dump removed: "))
      << messages[0];
  EXPECT_EQ(messages[1], "[zq_crash] " + dir.Child("Own_1_full.dmp") + " exists already: not overwritten");

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(test::ReadFileOrEmpty(entry.path()), "prepared") << entry.path();
    ++files;
  }
  EXPECT_EQ(files, static_cast<int>(kPrepared) + 1) << "the failed dump left no file of its own";
}

// Dump names fit in one entry's name and in the platform's path whatever
// the executable's name, the longest named after a dump (the manifest's
// temporary "<stem>_<tick>.dmp.json.tmp<16 hex>") too; the full dumps are
// found under the same stem.
TEST_F(CrashReportTest, LongExecutableNamesAreFittedToTheirFolder) {
  EXPECT_EQ(DumpNameStem("App.exe", "/d"), "App.exe");
  const std::string name = "App" + std::string(242, 'e');
  const std::string stem = DumpNameStem(name, "/d");
  EXPECT_EQ(stem.size() + 40, kMaxPathComponentBytes);
  EXPECT_TRUE(stem.starts_with(name.substr(0, 200)));
  const std::string deep(kMaxPathLength - 80, 'd');
  EXPECT_LE(deep.size() + 1 + DumpNameStem(name, deep).size() + 40, kMaxPathLength);

  test::ScopedTempDir dir;
  GlobalCrashContext().app_name = "Other";
  GlobalCrashContext().executable_name = name;
  const std::string directory = dir.Utf8() + kPathSeparator;
  test::WriteFileOrFail(dir.path() / test::Utf8ToPath(DumpNameStem(name, directory) + "_1_full.dmp"), "x");
  PruneFullMinidumps(directory, kFullDumpPattern);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the fitted name is the executable's";
}

TEST_F(CrashReportTest, FullDumpsArePrunedBeforeTheNewOneIsWritten) {
  test::ScopedTempDir dir;
  GlobalCrashReporterConfig().crash_dump_dir = dir.Utf8();
  GlobalCrashContext().app_name = "App";
  test::WriteFileOrFail(dir.path() / "App_1_full.dmp", "older");
  testing::internal::CaptureStderr();
  EXPECT_EQ(WriteFullMinidump(1, 1, 0, 0, dir.Child("App_2.dmp"), {}), "");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "App_1_full.dmp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "App_2_full.dmp")) << "the failed one is removed";
}

}  // namespace
}  // namespace zq
