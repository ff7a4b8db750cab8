// Crashes on worker threads, dumps of the running demo and its hangs, with
// the static and the shared client library, captured by the real reporter
// and read back by Breakpad's minidump tools: the dump's thread of interest
// is the thread that crashed, asked for the dump or hung.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

struct DemoRun {
  test::ChildProcessResult result;
  std::vector<fs::path> dumps;  // the regular dumps written, oldest first
};

// Runs demo |program| with |arguments| under |root| (application "ZqDemo",
// configured by |settings|), its crashes and dumps handed to the reporter
// beside it; returns how it ended and the regular dumps.
DemoRun RunDemo(const fs::path& root, const std::string& program, const std::vector<std::string>& arguments,
                const nlohmann::json& settings = {{"app_name", "ZqDemo"}}) {
  const fs::path dumps = root / ".cache" / "ZqDemo" / "crash_dumps";
  fs::create_directories(root / "config" / "ZqDemo");
  test::WriteEncryptedConfig(root / "config" / "zq_crash_reporter_config.dat", {{"zq_crash_reporter", settings}});
  std::error_code ignored;
  fs::remove_all(dumps, ignored);
  test::ChildProcessOptions options;
  options.program = test::ProgramPath(program);
  options.arguments = {options.program, "--handoff=args"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = {{"TMPDIR", root.string()},
                         {"HOME", root.string()},
                         {"XDG_CONFIG_HOME", (root / "config").string()},
                         {"crash_report_app_name", "ZqDemo"}};
  options.timeout_ms = 180000;
  DemoRun run;
  run.result = test::RunChildProcess(options);
  EXPECT_TRUE(run.result.started);
  for (const auto& entry : fs::directory_iterator(dumps, ignored)) {
    const std::string name = entry.path().string();
    if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) run.dumps.push_back(entry.path());
  }
  std::sort(run.dumps.begin(), run.dumps.end());
  return run;
}

// Standard output of Breakpad tool |tool| on |dump| (and |symbols|, when
// given); a failed run fails the test.
std::string RunMinidumpTool(const std::string& tool, const fs::path& dump, const std::string& symbols = {}) {
  test::ChildProcessOptions options;
  options.program = test::MinidumpToolPath(tool);
  options.arguments = {options.program, dump.string()};
  if (!symbols.empty()) options.arguments.push_back(symbols);
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << tool << ": " << result.standard_error.substr(0, 2000);
  return result.standard_output;
}

// The exception stream's thread id, as minidump_dump shows it; 0 when none.
unsigned long ThreadOfInterest(const fs::path& dump) {
  const std::string text = RunMinidumpTool("minidump_dump", dump);
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(R"(MDException\n\s+thread_id\s+= 0x([0-9a-f]+))"))) return 0;
  return std::stoul(match[1].str(), nullptr, 16);
}

// The crashed thread's walk in minidump_stackwalk's output, up to the next
// thread; also checks that the crash reason starts with |reason|.
std::string CrashedThreadWalk(const fs::path& dump, const std::string& reason) {
#if defined(ZQ_DEMO_SYMBOLS_DIR)
  const std::string walk = RunMinidumpTool("minidump_stackwalk", dump, ZQ_DEMO_SYMBOLS_DIR);
#else
  const std::string walk = RunMinidumpTool("minidump_stackwalk", dump);
#endif
  EXPECT_NE(walk.find("Crash reason:  " + reason), std::string::npos) << walk.substr(0, 2000);
  const std::size_t start = walk.find("(crashed)");
  if (start == std::string::npos) return {};
  return walk.substr(start, walk.find("\nThread ", start) - start);
}

// The thread ids that the demo printed after |marker| ("... thread N").
std::set<unsigned long> PrintedThreads(const std::string& output, const std::string& marker) {
  std::set<unsigned long> threads;
  const std::regex pattern(marker + R"( (\d+))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern); it != std::sregex_iterator(); ++it) {
    threads.insert(std::stoul((*it)[1].str()));
  }
  return threads;
}

bool FileContains(const fs::path& path, const std::string& needle) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(needle) != std::string::npos;
}

constexpr const char* kDemos[] = {"zq_crash_demo", "zq_crash_demo_shared"};

TEST(ClientThreads, WorkerStackOverflowIsCapturedOnTheWorker) {
  test::ScopedTempDir root;
  for (const char* demo : kDemos) {
    SCOPED_TRACE(demo);
    const DemoRun run = RunDemo(root.path(), demo, {"--crash=stack-overflow", "--crash-thread=worker", "--threads=2"});
    EXPECT_EQ(run.result.term_signal, SIGSEGV) << run.result.standard_output << run.result.standard_error;
    const auto workers = PrintedThreads(run.result.standard_output, "crashing with stack-overflow on worker thread");
    ASSERT_EQ(workers.size(), 1u) << run.result.standard_output;
    ASSERT_EQ(run.dumps.size(), 1u);
    EXPECT_EQ(ThreadOfInterest(run.dumps[0]), *workers.begin());
    const std::string walk = CrashedThreadWalk(run.dumps[0], "SIGSEGV");
#if defined(ZQ_DEMO_SYMBOLS_DIR)
    EXPECT_NE(walk.find(" 0  " + std::string(demo) + "!Recurse ["), std::string::npos) << walk.substr(0, 3000);
#endif
  }
}

TEST(ClientThreads, DumpsWithoutCrashFromTwoThreadsAtOnce) {
  test::ScopedTempDir root;
  const std::string reason = "invariant broken: queue size 7";
  // An upload address that refuses connections: the annotations go into the
  // dumps' comment, and the uploads fail at once.
  const nlohmann::json settings = {{"app_name", "ZqDemo"}, {"crashpad_server_url", "http://127.0.0.1:1/submit"}};
  for (const char* demo : kDemos) {
    SCOPED_TRACE(demo);
    const DemoRun run = RunDemo(root.path(), demo, {"--dump-without-crash=" + reason, "--dump-threads=2"}, settings);
    const std::string& output = run.result.standard_output;
    EXPECT_EQ(run.result.exit_code, 0) << output << run.result.standard_error;
    const auto dumpers = PrintedThreads(output, "zq_crash_demo: thread");
    ASSERT_EQ(dumpers.size(), 2u) << output;
    const std::regex released("': success\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(output.begin(), output.end(), released), std::sregex_iterator()), 2)
        << output;
    ASSERT_EQ(run.dumps.size(), 2u);
    std::set<unsigned long> dumped;
    for (const fs::path& dump : run.dumps) {
      dumped.insert(ThreadOfInterest(dump));
      EXPECT_TRUE(FileContains(dump, "\"dump_reason\":\"" + reason + "\"")) << dump;
      const std::string walk = CrashedThreadWalk(dump, "SIGTRAP");
#if defined(ZQ_DEMO_SYMBOLS_DIR)
      EXPECT_NE(walk.find(std::string(demo) + "!DumpWithoutCrash ["), std::string::npos) << walk.substr(0, 3000);
#endif
    }
    EXPECT_EQ(dumped, dumpers) << "each dump shows the thread that asked for it";
  }
}

TEST(ClientThreads, HangGivesOneReportOfTheHungThread) {
  test::ScopedTempDir root;
  const nlohmann::json settings = {{"app_name", "ZqDemo"}, {"crashpad_server_url", "http://127.0.0.1:1/submit"}};
  for (const char* demo : kDemos) {
    SCOPED_TRACE(demo);
    const DemoRun run = RunDemo(root.path(), demo, {"--hang=2000", "--hang-timeout-ms=500"}, settings);
    const std::string& output = run.result.standard_output;
    EXPECT_EQ(run.result.exit_code, 0) << output << run.result.standard_error;
    const auto hung = PrintedThreads(output, "zq_crash_demo: thread");
    ASSERT_EQ(hung.size(), 1u) << output;
    ASSERT_EQ(run.dumps.size(), 1u) << "one report for one hang";
    EXPECT_EQ(ThreadOfInterest(run.dumps[0]), *hung.begin());
    EXPECT_TRUE(FileContains(run.dumps[0], "\"dump_reason\":\"hang\""));
    std::ifstream in(run.dumps[0], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "\"hang_ms\":\"";
    const std::size_t at = bytes.find(key);
    ASSERT_NE(at, std::string::npos);
    const long hang_ms = std::strtol(bytes.c_str() + at + key.size(), nullptr, 10);
    EXPECT_GE(hang_ms, 500);
    EXPECT_LT(hang_ms, 2000);
    const std::string walk = CrashedThreadWalk(run.dumps[0], "SIGTRAP");
#if defined(ZQ_DEMO_SYMBOLS_DIR)
    EXPECT_NE(walk.find(std::string(demo) + "!HangFor ["), std::string::npos) << walk.substr(0, 3000);
#endif
  }
}

}  // namespace
}  // namespace zq
