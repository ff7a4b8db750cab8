// Breadcrumbs of the demonstration application read by the real reporter out
// of the crashed (or dumped, or hung) process: both dumps carry the last
// hundred, oldest first, and a spoiled ring gives what is whole and a note.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "dump_comment/minidump_comment.h"
#include "test_support/child_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

struct DemoDumps {
  test::ChildProcessResult result;
  std::vector<ParsedComment> comments;  // of every dump left, regular and full
};

// Runs the demo with |arguments| (application ZqDemo, a crash server that is
// never reached: the dumps carry annotations only when they are to be
// uploaded) and reads the comments of the dumps it left.
DemoDumps RunDemo(const test::ScopedTempDir& root, const std::vector<std::string>& arguments) {
  const fs::path dumps = root.path() / ".cache" / "ZqDemo" / "crash_dumps";
  std::error_code ignored;
  fs::remove_all(dumps, ignored);
  fs::create_directories(root.path() / "config" / "ZqDemo");
  test::WriteEncryptedConfig(root.path() / "config" / "zq_crash_reporter_config.dat",
                             nlohmann::json::parse(R"({"zq_crash_reporter":{"app_name":"ZqDemo",)"
                                                   R"("crashpad_server_url":"http://127.0.0.1:9/upload"}})"));
  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_demo");
  options.arguments = {options.program};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = {{"TMPDIR", root.Utf8()}, {"HOME", root.Utf8()}, {"XDG_CONFIG_HOME", root.Child("config")}};
  DemoDumps run;
  run.result = test::RunChildProcess(options);
  EXPECT_TRUE(run.result.started);
  for (const auto& entry : fs::directory_iterator(dumps, ignored)) {
    if (entry.path().extension() == ".dmp") {
      run.comments.push_back(ParseMinidumpComment(ReadMinidumpComment(entry.path().string())));
    }
  }
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BreadcrumbsCapture, CrashLiveDumpAndHangCarryTheLastHundred) {
  test::ScopedTempDir root;
  // What ends each run, and how many dumps it leaves.
  const struct {
    std::vector<std::string> arguments;
    int signal;
    std::size_t dumps;
  } runs[] = {
      {{"--crash=segv"}, SIGSEGV, 2},
      {{"--crash=abort", "--handoff=args"}, SIGABRT, 2},
      {{"--dump-without-crash=checked"}, 0, 2},
      {{"--hang=1500", "--hang-timeout-ms=300"}, 0, 2},
  };
  for (const auto& run_case : runs) {
    SCOPED_TRACE(run_case.arguments[0]);
    std::vector<std::string> arguments = run_case.arguments;
    arguments.push_back("--breadcrumbs=150");
    const DemoDumps run = RunDemo(root, arguments);
    EXPECT_EQ(run.result.term_signal, run_case.signal) << run.result.standard_output;
    ASSERT_EQ(run.comments.size(), run_case.dumps) << run.result.standard_output;
    for (const ParsedComment& comment : run.comments) {
      ASSERT_TRUE(comment.valid) << run.result.standard_output;
      ASSERT_TRUE(comment.annotations.contains("breadcrumbs"));
      const auto lines = Lines(comment.annotations.at("breadcrumbs"));
      ASSERT_EQ(lines.size(), 100u);
      EXPECT_TRUE(lines.front().ends_with("Z\tdemo\tstep 50")) << lines.front();
      EXPECT_TRUE(lines.back().ends_with("Z\tdemo\tstep 149")) << lines.back();
      EXPECT_FALSE(comment.annotations.contains("breadcrumbs_note"));
      EXPECT_FALSE(comment.annotations.contains("zq_breadcrumbs"));
    }
  }
}

TEST(BreadcrumbsCapture, SpoiledRingGivesWhatIsWholeAndANote) {
  test::ScopedTempDir root;
  const struct {
    const char* kind;
    std::size_t taken;
    const char* note;
  } cases[] = {
      {"half", 4, "1 of 5 breadcrumbs not taken: 1 being written, 0 damaged"},
      {"magic", 0, "breadcrumb ring with a wrong header: not read"},
  };
  for (const auto& spoiled : cases) {
    SCOPED_TRACE(spoiled.kind);
    const DemoDumps run = RunDemo(root, {"--crash=segv", "--breadcrumbs=5", "--annotation=k1=v1",
                                         std::string("--hostile-breadcrumbs=") + spoiled.kind});
    EXPECT_EQ(run.result.term_signal, SIGSEGV);
    ASSERT_EQ(run.comments.size(), 2u) << run.result.standard_output;
    for (const ParsedComment& comment : run.comments) {
      ASSERT_TRUE(comment.valid) << run.result.standard_output;
      EXPECT_EQ(comment.annotations.at("k1"), "v1");
      EXPECT_EQ(comment.annotations.at("breadcrumbs_note"), spoiled.note);
      const auto found = comment.annotations.find("breadcrumbs");
      EXPECT_EQ(found == comment.annotations.end() ? 0 : Lines(found->second).size(), spoiled.taken);
    }
    EXPECT_NE(run.result.standard_output.find(std::string("[zq_crash] ") + spoiled.note), std::string::npos)
        << run.result.standard_output;
  }
}

}  // namespace
}  // namespace zq
