/*
 * Checks that the crash log stays bounded and readable through appends, and what one of its
 * records holds. The tests that append build a log in a fresh temporary folder, add the record
 * "new" and, where that succeeds, read the tail back to compare its first line, last line and
 * count. The last two tests touch no log file: they check which executable names belong to an
 * application, and how a record lists such processes beside the crashed one.
 */
#include "crashreport/crash_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform_native.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Numbering starts at |first|, so Lines(0, 150) ends with line149; a count of 0 gives an empty
// string, which makes an empty file rather than none.
std::string Lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "line" + std::to_string(i) + kTextLineEnd;
  return text;
}

// The new record counts towards the hundred: 150 old lines plus "new" make 151, so line0 to line50
// go and line51 comes first.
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
    // Asks for far more than a hundred lines, so that the count shows what the file holds and not
    // where the read stopped.
    const auto tail = file.ReadTail(1000);
    ASSERT_TRUE(tail.has_value());
    EXPECT_FALSE(tail->earlier_lines);
    const std::vector<std::string>& lines = tail->lines;
    ASSERT_EQ(lines.size(), c.count) << c.existing.value_or(-1);
    EXPECT_EQ(lines.front(), c.first_and_last[0]);
    EXPECT_EQ(lines.back(), c.first_and_last[1]);
    // Every line ends with the platform's text line end, the last one too.
    const std::string raw = test::ReadFileOrEmpty(dir.path() / "crash_log.txt");
    EXPECT_TRUE(raw.ends_with(std::string("new") + kTextLineEnd));
  }
}

// A damaged or oversized log is repaired, not abandoned: its last whole
// lines are kept with the new record, whatever lies before them, and a line
// cut short keeps its own line.
TEST(CrashLog, DamagedOrOversizedLogsAreRepaired) {
  struct Case {
    const char* name;
    std::uint64_t hole;   // NUL bytes (a sparse start) before |text|
    std::string text;
    std::vector<std::string> first_and_last;
    std::size_t count;
  } cases[] = {
      {"over 64 MiB, 150 lines at its end", (std::uint64_t{65} << 20), "\n" + Lines(0, 150),
       {"line51", "new"}, 100},
      {"no line end in its last 4 MiB", 10 << 20, "", {"new", "new"}, 1},
      {"long lines past 4 MiB", 0, std::string(3 << 20, 'a') + "\n" + std::string(3 << 20, 'b') + "\n" + Lines(0, 5),
       {std::string(3 << 20, 'b'), "new"}, 7},
      {"a last record cut short", 0, Lines(0, 2) + "{\"cut", {"line0", "new"}, 4},
      {"a full log whose last record was cut short", 0, Lines(0, 120) + "{\"cut", {"line22", "new"}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    const auto path = dir.path() / "crash_log.txt";
    {
      std::ofstream out(path, std::ios::binary);
      // Seeking past the end and then writing leaves NUL bytes in between, without writing 65 MiB.
      out.seekp(static_cast<std::streamoff>(c.hole));
      out << c.text;
    }
    // A seek alone does not lengthen a file, so the case without text gets its size here, after
    // the stream has closed.
    if (c.hole > 0 && c.text.empty()) std::filesystem::resize_file(path, c.hole);
    CrashLogFile file(test::PathToUtf8(path));
    ASSERT_TRUE(file.Append("new"));
    const auto tail = file.ReadTail(1000);
    ASSERT_TRUE(tail.has_value());
    EXPECT_FALSE(tail->earlier_lines) << "the rewrite dropped what went before";
    ASSERT_EQ(tail->lines.size(), c.count);
    EXPECT_EQ(tail->lines.front(), c.first_and_last[0]);
    EXPECT_EQ(tail->lines.back(), c.first_and_last[1]);
    // Only the short log with a cut record has four lines: the cut text stays at index 2, not
    // joined to "new".
    if (c.count == 4) {
      EXPECT_EQ(tail->lines[2], "{\"cut");
    }
    EXPECT_LT(std::filesystem::file_size(path), std::uintmax_t{7} << 20);
  }
}

// Append reports failure and does not create the parent folder.
TEST(CrashLog, MissingFolderLosesTheRecordQuietly) {
  test::ScopedTempDir dir;
  CrashLogFile file(dir.Child("missing/crash_log.txt"));
  EXPECT_FALSE(file.Append("new"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The comparison is case-sensitive, for the name and for ".exe" alike. An empty application name
// matches only when nothing but ".exe", or nothing at all, is there.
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
  // Pid 10 is the crashed process itself and Other.exe belongs to another application, so no entry
  // is left and other_process is null, not an empty array.
  auto record = BuildCrashLogRecord(10, kNoProcess, "", 1700000000123, &none, "App");
  EXPECT_EQ(record.dump(),
            R"({"crash_process":{"command_line":"","pid":10},"crash_time":"1700000000123",)"
            R"("dump_path":"","other_process":null,"process_name":"App"})");
  EXPECT_EQ(BuildCrashLogRecord(10, kNoProcess, "d", 1, nullptr, "App")["other_process"], nullptr);

  // Ids that surely name no process: listed with their pid only.
  const std::vector<platform::ProcessEntry> two = {
      {10, "App.exe"}, {0x7ffffff0, "App.exe"}, {0x7ffffff1, "App"}, {12, "Other.exe"}};
  record = BuildCrashLogRecord(10, kNoProcess, "/d/App.exe_1.dmp", 1, &two, "App");
  // 0x7ffffff0 is 2147483632 in decimal; both "App.exe" and "App" count as the application's.
  EXPECT_EQ(record["other_process"].dump(), R"([{"pid":2147483632},{"pid":2147483633}])");
  EXPECT_EQ(record["dump_path"], "/d/App.exe_1.dmp");
}

}  // namespace
}  // namespace zq
