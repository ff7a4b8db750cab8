#include "crashreport/crash_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/path_component.h"
#include "config/zq_electron_config.h"
#include "platform/clock.h"
#include "platform/platform_native.h"
#include "test_support/debug_output_capture.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// A dump of process 1, which no writer can dump, into |directory| for the
// application |app_name| and the executable |executable_name|.
DumpRequest UndumpableRequest(const std::string& directory, const std::string& app_name,
                              const std::string& executable_name) {
  DumpRequest request;
  request.process_id = 1;
  request.thread_id = 1;
  request.directory = directory;
  request.app_name = app_name;
  request.executable_name = executable_name;
  return request;
}

TEST(CrashReportTest, DumpNamesAndDirectory) {
  EXPECT_EQ(RegularDumpName("App.exe", 123456789), "App.exe_123456789.dmp");
  EXPECT_EQ(RegularDumpName("", 0), "_0.dmp");
  EXPECT_EQ(FullDumpPath("/d/App.exe_12.dmp"), "/d/App.exe_12_full.dmp");

  test::ScopedTempDir dir;
  CrashReporterConfig config;
  config.crash_dump_dir = dir.Utf8();
  EXPECT_EQ(GetDumpDirectory(config, "App"), dir.Utf8()) << "a private directory is used exactly as configured";
  config.crash_dump_dir = dir.Child("new");
  EXPECT_EQ(GetDumpDirectory(config, "App"), dir.Child("new"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new")) << "a missing one is created";

  // The sweep has no crash: the configured name names the directory.
  config.app_name = "../App";
  EXPECT_EQ(DumpApplicationName("", config), "App");
  EXPECT_EQ(DumpApplicationName("Crashed", config), "Crashed");
}

TEST(CrashReportTest, PruningRemovesThisApplicationsFullDumpsOnly) {
  test::ScopedTempDir dir;
  const auto make = [&](const char* name) { test::WriteFileOrFail(dir.path() / name, "x"); };
  make("App.exe_1_full.dmp");
  make("App.exe_5_full.dmp");
  make("Other.exe_2_full.dmp");  // another application's: spared
  make("App.exe_3_full.DMP");    // not ".dmp" exactly: spared
  make("App.exe_4.dmp");         // a regular dump: not matched
  make("zq_app_7_full.dmp");     // the crashed executable's, though it lacks the application name
  make("zq_application_8_full.dmp");  // another executable's whose name merely begins alike
  PruneFullMinidumps(dir.Utf8() + kPathSeparator, kFullDumpPattern, "App", "zq_app");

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
  PruneFullMinidumps(dir.Utf8() + kPathSeparator, kFullDumpPattern, "", "zq_app");
  EXPECT_EQ(left(), (std::vector<std::string>{"App.exe_3_full.DMP", "App.exe_4.dmp"}));
}

TEST(CrashReportTest, ExistingFilesAreNeverWrittenAndFailedDumpsLeaveNothing) {
  test::ScopedTempDir dir;
  const DumpRequest request = UndumpableRequest(dir.Utf8(), "App", "App");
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
  EXPECT_EQ(WriteMinidump(request), "");
  EXPECT_EQ(WriteFullMinidump(request, regular), "");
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
TEST(CrashReportTest, LongExecutableNamesAreFittedToTheirFolder) {
  EXPECT_EQ(DumpNameStem("App.exe", "/d"), "App.exe");
  const std::string name = "App" + std::string(242, 'e');
  const std::string stem = DumpNameStem(name, "/d");
  EXPECT_EQ(stem.size() + 40, kMaxPathComponentBytes);
  EXPECT_TRUE(stem.starts_with(name.substr(0, 200)));
  const std::string deep(kMaxPathLength - 80, 'd');
  EXPECT_LE(deep.size() + 1 + DumpNameStem(name, deep).size() + 40, kMaxPathLength);

  test::ScopedTempDir dir;
  const std::string directory = dir.Utf8() + kPathSeparator;
  test::WriteFileOrFail(dir.path() / test::Utf8ToPath(DumpNameStem(name, directory) + "_1_full.dmp"), "x");
  PruneFullMinidumps(directory, kFullDumpPattern, "Other", name);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the fitted name is the executable's";
}

TEST(CrashReportTest, FullDumpsArePrunedBeforeTheNewOneIsWritten) {
  test::ScopedTempDir dir;
  test::WriteFileOrFail(dir.path() / "App_1_full.dmp", "older");
  testing::internal::CaptureStderr();
  EXPECT_EQ(WriteFullMinidump(UndumpableRequest(dir.Utf8(), "App", ""), dir.Child("App_2.dmp")), "");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "App_1_full.dmp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "App_2_full.dmp")) << "the failed one is removed";
}

// Left for later, the older full dumps stay through the write and go in
// the later pruning, which spares the crash's own.
TEST(CrashReportTest, FullDumpsPrunedAfterTheWriteSpareTheNewOne) {
  test::ScopedTempDir dir;
  test::WriteFileOrFail(dir.path() / "App_1_full.dmp", "older");
  test::WriteFileOrFail(dir.path() / "App_3_full.dmp", "the crash's own");
  const DumpRequest request = UndumpableRequest(dir.Utf8(), "App", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(WriteFullMinidump(request, dir.Child("App_2.dmp"), FullDumpPruning::kAfter), "");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "App_1_full.dmp")) << "not pruned before the release";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "App_2_full.dmp")) << "the failed one is removed";
  PruneOlderFullMinidumps(request, dir.Child("App_3_full.dmp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "App_1_full.dmp"));
  EXPECT_EQ(test::ReadFileOrEmpty(dir.path() / "App_3_full.dmp"), "the crash's own");
}

}  // namespace
}  // namespace zq
