#include "crashreport/crash_log.h"

#include <gtest/gtest.h>

#include "platform/platform_native.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

std::string Lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "line" + std::to_string(i) + kTextLineEnd;
  return text;
}

TEST(CrashLog, KeepsTheNewestHundredLines) {
  struct Case {
    std::optional<int> existing;  // lines already in the file; nullopt: no file
    std::vector<std::string> first_and_last;
    std::size_t count;
  } cases[] = {
      {std::nullopt, {"new", "new"}, 1},
      {0, {"new", "new"}, 1},
      {99, {"line0", "new"}, 100},
      {100, {"line1", "new"}, 100},
      {150, {"line51", "new"}, 100},
  };
  for (const auto& c : cases) {
    test::ScopedTempDir dir;
    CrashLogFile file(dir.Child("crash_log.txt"));
    if (c.existing) test::WriteFileOrFail(dir.path() / "crash_log.txt", Lines(0, *c.existing));
    ASSERT_TRUE(file.Append("new"));
    const auto lines = file.ReadLines();
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->size(), c.count) << c.existing.value_or(-1);
    EXPECT_EQ(lines->front(), c.first_and_last[0]);
    EXPECT_EQ(lines->back(), c.first_and_last[1]);
    // Every line ends with the platform's text line end, the last one too.
    const std::string raw = test::ReadFileOrEmpty(dir.path() / "crash_log.txt");
    EXPECT_TRUE(raw.ends_with(std::string("new") + kTextLineEnd));
  }
}

TEST(CrashLog, MissingFolderLosesTheRecordQuietly) {
  test::ScopedTempDir dir;
  CrashLogFile file(dir.Child("missing/crash_log.txt"));
  EXPECT_FALSE(file.Append("new"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(CrashLog, ProcessesOfTheApplication) {
  struct Case {
    std::string_view executable, app;
    bool match;
  } cases[] = {
      {"App.exe", "App", true},  {"App", "App", true},       {"App.EXE", "App", false},
      {"app.exe", "App", false}, {"App.exe.exe", "App", true}, {"Apps.exe", "App", false},
      {".exe", "", true},        {"", "", true},             {".ex", ".ex", true},
      {"App.exe", "", false},    {"a.exe", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsProcessOfApplication(c.executable, c.app), c.match) << c.executable << " / " << c.app;
  }
}

TEST(CrashLog, RecordMembersAndOtherProcesses) {
  // A handle that names no process (Wine takes 0x7fffffff for the current one).
  constexpr NativeHandleValue kNoProcess = 0x7ffffff0;
  const std::vector<platform::ProcessEntry> none = {{10, "App.exe"}, {12, "Other.exe"}};
  auto record = BuildCrashLogRecord(10, kNoProcess, "", 1700000000123, &none, "App");
  EXPECT_EQ(record.dump(),
            R"({"crash_process":{"command_line":"","pid":10},"crash_time":"1700000000123",)"
            R"("dump_path":"","other_process":null,"process_name":"App"})");
  EXPECT_EQ(BuildCrashLogRecord(10, kNoProcess, "d", 1, nullptr, "App")["other_process"], nullptr);

  // Ids that surely name no process: listed with their pid only.
  const std::vector<platform::ProcessEntry> two = {
      {10, "App.exe"}, {0x7ffffff0, "App.exe"}, {0x7ffffff1, "App"}, {12, "Other.exe"}};
  record = BuildCrashLogRecord(10, kNoProcess, "/d/App.exe_1.dmp", 1, &two, "App");
  EXPECT_EQ(record["other_process"].dump(), R"([{"pid":2147483632},{"pid":2147483633}])");
  EXPECT_EQ(record["dump_path"], "/d/App.exe_1.dmp");
}

}  // namespace
}  // namespace zq
