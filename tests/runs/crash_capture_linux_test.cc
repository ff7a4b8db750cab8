// Real crashes of the demonstration application, captured by the real
// reporter and read back by Breakpad's minidump tools.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/json_reader.h"
#include "test_support/child_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Output of a Breakpad tool (installed by scripts/setup) run on |dump|.
std::string RunMinidumpTool(const std::string& tool, const std::string& dump, int* exit_code) {
  test::ChildProcessOptions options;
  options.program = test::MinidumpToolPath(tool);
  options.arguments = {options.program, dump};
  const auto result = test::RunChildProcess(options);
  *exit_code = result.exit_code;
  // A failing tool is recorded without stopping the caller, which still gets the output and
  // decides by exit_code. The error text is cut to 2000 characters to keep the log readable.
  if (result.exit_code != 0) {
    ADD_FAILURE() << tool << " failed (" << result.exit_code << ", signal " << result.term_signal
                  << "): " << result.standard_error.substr(0, 2000);
  }
  return result.standard_output;
}

// The files of |dir| whose names end with |suffix|.
std::vector<std::filesystem::path> FilesEndingWith(const std::filesystem::path& dir,
                                                   const std::string& suffix) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The suffix .dmp also matches names ending in _full.dmp, so callers who want regular dumps
    // must filter those out. The order of the result is unspecified.
    if (entry.path().filename().string().ends_with(suffix)) files.push_back(entry.path());
  }
  return files;
}

// Searches the file in pieces of 1 MiB, so a large full dump never has to fit in memory. A file
// that cannot be opened gives false.
bool FileContains(const std::filesystem::path& path, std::string_view needle) {
  std::ifstream in(path, std::ios::binary);
  std::string window, chunk(1 << 20, '\0');
  // The last, shorter read sets the fail state although it delivered bytes; gcount keeps that
  // piece from being lost. The read after it delivers nothing and ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    // The tail of the previous window is kept so that a match across two pieces is found. With a
    // 16-byte needle and a first window of 1048576 bytes, the bytes from 1048560 on are put before
    // the next piece.
    window = window.substr(window.size() < needle.size() ? 0 : window.size() - needle.size()) +
             chunk.substr(0, static_cast<size_t>(in.gcount()));
    if (window.find(needle) != std::string::npos) return true;
  }
  return false;
}

// GoogleTest creates a new fixture object for each test, so tests do not see each other's dumps.
// Within one test, repeated calls to Crash share root_, and their dumps and log lines add up.
class CrashCaptureTest : public ::testing::Test {
 protected:
  // The user-data copy of the configuration names the application, so that
  // the shared-block hand-off (whose identity comes from it) uses it too.
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "config" / "ZqDemo");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no crash is run without a
    // configuration.
    ASSERT_NO_FATAL_FAILURE(test::WriteEncryptedConfig(root_.path() / "config" / "zq_crash_reporter_config.dat",
                                                       {{"zq_crash_reporter", {{"app_name", "ZqDemo"}}}}));
  }

  // Crashes the demo; returns what it printed (its reporter's messages too).
  test::ChildProcessResult Crash(const std::string& kind, const std::string& handoff,
                                 std::vector<std::string> extra = {}) {
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_demo");
    options.arguments = {options.program, "--crash=" + kind, "--handoff=" + handoff,
                         "--type=renderer", "--threads=3"};
    // The caller's options come last, after the fixed ones.
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.environment = {{"TMPDIR", root_.Utf8()},
                           {"HOME", root_.Utf8()},
                           {"XDG_CONFIG_HOME", root_.Child("config")},
                           {"crash_report_app_name", "ZqDemo"},
                           {"crash_report_crash_info", "channel:test#build:42"}};
    return test::RunChildProcess(options);
  }

  std::filesystem::path DumpDir() const { return root_.path() / ".cache" / "ZqDemo" / "crash_dumps"; }

  test::ScopedTempDir root_;
};

// Five kinds with two hand-offs make ten crashes in one directory, which also shows how dumps
// accumulate. A stack overflow is expected to end in SIGSEGV, like a bad access.
TEST_F(CrashCaptureTest, EveryCrashKindLeavesTwoReadableDumps) {
  struct Case {
    std::string kind;
    int signal;
    std::string reason;
  } cases[] = {
      {"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"},
      {"fpe", SIGFPE, "SIGFPE"},    {"ill", SIGILL, "SIGILL"},
      {"stack-overflow", SIGSEGV, "SIGSEGV"},
  };
  // Counts the crashes so far, and with them the regular dumps and, at the end, the log lines to
  // expect.
  int crashes = 0;
  for (const auto& c : cases) {
    for (const std::string handoff : {"args", "block"}) {
      SCOPED_TRACE(c.kind + " / " + handoff);
      const auto result = Crash(c.kind, handoff);
      ++crashes;
      ASSERT_TRUE(result.started);
      EXPECT_EQ(result.term_signal, c.signal) << "the demo dies of its own crash";
      EXPECT_NE(result.standard_output.find("[zq_crash] crashed process command line: "),
                std::string::npos)
          << result.standard_output;

      // One new regular dump; one full dump in all (older ones pruned).
      auto regular = FilesEndingWith(DumpDir(), ".dmp");
      // After the third crash, for example, three regular dumps must remain beside a single full
      // one.
      std::erase_if(regular, [](const auto& p) { return p.string().ends_with("_full.dmp"); });
      ASSERT_EQ(regular.size(), static_cast<size_t>(crashes));
      const auto full = FilesEndingWith(DumpDir(), "_full.dmp");
      ASSERT_EQ(full.size(), 1u);
      // Directory order says nothing about age, so the write time decides which dump belongs to
      // this crash.
      std::sort(regular.begin(), regular.end(), [](const auto& a, const auto& b) {
        return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
      });
      const std::string newest = regular.back().string();
      EXPECT_TRUE(std::regex_match(regular.back().filename().string(),
                                   std::regex(R"(zq_crash_demo_\d+\.dmp)")));
      // Dropping the four characters of .dmp gives the shared stem: zq_crash_demo_12.dmp must pair
      // with zq_crash_demo_12_full.dmp. This proves that the surviving full dump is the newest
      // one.
      EXPECT_EQ(full[0].string(), newest.substr(0, newest.size() - 4) + "_full.dmp");

      int code = -1;
      const std::string walk = RunMinidumpTool("minidump_stackwalk", newest, &code);
      ASSERT_EQ(code, 0) << "minidump_stackwalk refused the dump";
      // The text is searched for as a prefix, so details that the tool prints after the signal
      // name do not matter.
      EXPECT_NE(walk.find("Crash reason:  " + c.reason), std::string::npos) << walk.substr(0, 800);
      EXPECT_TRUE(std::regex_search(walk, std::regex("Crash address: 0x[0-9a-f]+")));
      const auto crashed = walk.find("(crashed)");
      ASSERT_NE(crashed, std::string::npos);
      // The search starts at the crashed thread's heading, so a demo frame printed before it
      // cannot satisfy the check.
      EXPECT_NE(walk.find("zq_crash_demo + 0x", crashed), std::string::npos)
          << "the crashing thread's frames reach the demo: " << walk.substr(crashed, 1500);
      RunMinidumpTool("minidump_dump", newest, &code);
      EXPECT_EQ(code, 0) << "minidump_dump refused the regular dump";
    }
  }

  // One crash log line per crash, each a whole JSON record.
  std::ifstream log(root_.path() / "config" / "ZqDemo" / "crash_log.txt");
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    const auto record = ParseLenientJson(line);
    // The parse result is tested before it is dereferenced; the assertion stops the test at a
    // broken line and prints it.
    ASSERT_TRUE(record && record->is_object()) << line;
    EXPECT_EQ((*record)["process_name"], "ZqDemo");
    EXPECT_NE((*record)["crash_process"]["command_line"].get<std::string>().find("--type=renderer"),
              std::string::npos);
    ++lines;
  }
  // A log that could not be opened gives zero lines and fails here too.
  EXPECT_EQ(lines, crashes);
}

TEST_F(CrashCaptureTest, FullDumpHoldsTheTouchedHeap) {
  const auto result = Crash("segv", "block", {"--heap-mib=16"});
  ASSERT_TRUE(result.started);
  const auto full = FilesEndingWith(DumpDir(), "_full.dmp");
  // The lowest byte, 0x44 or D, comes first in memory, so one value reads DHSAHCQZ. Requiring two
  // in a row makes a chance match unlikely.
  ASSERT_EQ(full.size(), 1u);
  // The demo's heap pattern 0x5A51434841534844, little-endian, twice in a row.
  const std::string pattern = "DHSAHCQZDHSAHCQZ";
  EXPECT_TRUE(FileContains(full[0], pattern));
  // 16u << 20 is 16777216 bytes, the size of the requested heap, which a dump holding all of it
  // must exceed.
  EXPECT_GT(std::filesystem::file_size(full[0]), 16u << 20);
  // The space before the line break is part of the expected message.
  EXPECT_NE(result.standard_output.find("[zq_crash] crash info: channel:test#build:42 \n"),
            std::string::npos)
      << result.standard_output;
}

}  // namespace
}  // namespace zq
