// Crashes where tracing is restricted, captured by the real reporter: a
// process of an unprivileged user that made itself non-dumpable (only a
// privileged tracer could read it, had the client not made it dumpable for
// the reporter), crashing or asking for a dump. The dumps are read back with
// Breakpad's minidump_stackwalk. The tests run as root: the crashing program
// drops to the other local user itself, and its folders belong to that user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "dump_comment/minidump_comment.h"
#include "test_support/child_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/symbol_file_fixture.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The application name that the config, the environment and the paths read back by Dumps and
// LastCrashLogRecord share. SetUp spells the same name out in "config/ZqRestricted", so the two
// must change together.
constexpr char kApp[] = "ZqRestricted";
constexpr uid_t kOtherUser = 65534;  // nobody
// How long the crash client may wait, passed on as --wait-ms. Run gives the crasher itself 30000
// ms more, 60000 in all, so the client's own wait ends before the test's timeout does.
constexpr int kWaitMs = 30000;

// Every file and folder under |root| given to |user|, readable by all.
void GiveTo(const fs::path& root, uid_t user) {
  // The iterator visits what is under the root but not the root itself, which is why the root gets
  // its own chown below. A failed ASSERT leaves only this function: Run still goes on to start the
  // crasher, with the failure recorded.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lchown changes a symbolic link itself and not the file it points to, so nothing outside the
    // tree changes owner.
    ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
  ASSERT_EQ(chown(root.c_str(), user, user), 0);
  // Replaces the mode with 0711: the owner has full access, others may pass through the folder to
  // a path they know but may not list it.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Gives each test a tree of its own with the programs, a home, a cache, a config and a temporary
// folder. SetUp fills it as root, Run hands it to the other user, starts the crasher there and
// waits until the reporter is gone, and only then do Dumps and LastCrashLogRecord read what was
// left behind. Calling them before Run finds nothing.
class RestrictedTracing : public ::testing::Test {
 public:
  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, but TearDown still does.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the crash runs as another user";
    // Comes before the copies below: copy_file creates no folders, and no other line here makes
    // bin_.
    test::CopyReporterPrograms(bin_);
    for (const char* name : {"restricted_crasher", "no_trace_launcher"})
      fs::copy_file(test::ProgramPath(name), bin_ / name);
    // Making config/ZqRestricted also makes its parent config, which the config file written next
    // needs.
    for (const char* dir : {"home", "cache", "tmp", "config/ZqRestricted"}) fs::create_directories(root_.path() / dir);
    test::WriteEncryptedConfig(root_.path() / "config" / "zq_crash_reporter_config.dat",
                               {{"zq_crash_reporter", {{"app_name", kApp}}}});
  }

  void TearDown() override {
    // Signal 0 delivers nothing and only tells whether such processes exist. The loop gives a
    // reporter up to 100 times 50 ms, 5 seconds, to end by itself.
    for (int i = 0; i < 100 && test::SignalProgramCopies(bin_ / "zq_crash_reporter", 0) > 0; ++i)
      std::this_thread::sleep_for(50ms);
    // Ends whatever outlived the wait, before root_ is destroyed with the fixture.
    test::SignalProgramCopies(bin_ / "zq_crash_reporter", SIGKILL);
  }

  // Runs the crasher as the other user with |arguments|; waits for its
  // reporter to end.
  // With |traceable| false the reporter starts under a seccomp filter that
  // refuses ptrace and process_vm_readv.
  test::ChildProcessResult Run(const std::vector<std::string>& arguments, bool traceable = true) {
    // Done at each run, since SetUp created everything as root: the crasher and its reporter,
    // running as the other user, must be able to write here.
    GiveTo(root_.path(), kOtherUser);
    test::ChildProcessOptions options;
    options.program = (bin_ / "restricted_crasher").string();
    // The first argument is the program itself, because ReadOptions starts at index 1. In the
    // untraceable case the client is given the launcher as its reporter; the launcher then
    // executes the real one in the same process, and the seccomp filter stays in force across that
    // step.
    options.arguments = {options.program, "--user=" + std::to_string(kOtherUser),
                         "--reporter=" + (bin_ / (traceable ? "zq_crash_reporter" : "no_trace_launcher")).string(),
                         "--wait-ms=" + std::to_string(kWaitMs)};
    // Appended last, so a test can override a default above: ReadOptions lets the later of two
    // equal options win.
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // ZQ_NO_TRACE_REPORTER is set in both modes, though it matters only when the launcher runs.
    // The debug setting brings the reporter's messages to standard output, where the tests look
    // for lines such as "capture: minimal".
    options.environment = {{"HOME", root_.Child("home")},
                           {"XDG_CACHE_HOME", root_.Child("cache")},
                           {"XDG_CONFIG_HOME", root_.Child("config")},
                           {"TMPDIR", root_.Child("tmp")},
                           {"crash_report_app_name", kApp},
                           {"ZQ_NO_TRACE_REPORTER", (bin_ / "zq_crash_reporter").string()},
                           {"ZQ_CRASH_REPORTER_DEBUG", "stdout"}};
    options.timeout_ms = kWaitMs + 30000;
    test::ChildProcessResult result = test::RunChildProcess(options);
    // The reporter can outlive the crasher. Waiting up to 10 seconds here keeps the tests from
    // reading dumps and the crash log while they are still being written.
    for (int i = 0; i < 200 && test::SignalProgramCopies(bin_ / "zq_crash_reporter", 0) > 0; ++i)
      std::this_thread::sleep_for(50ms);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(test::SignalProgramCopies(bin_ / "zq_crash_reporter", 0), 0) << "the reporter did not end by itself";
    return result;
  }

  // The regular and the full dumps written.
  std::pair<std::vector<fs::path>, std::vector<fs::path>> Dumps() const {
    std::pair<std::vector<fs::path>, std::vector<fs::path>> found;
    std::error_code error;
    // With the error code, a missing folder gives an empty range and so two empty lists, instead
    // of an exception.
    for (const auto& entry : fs::directory_iterator(root_.path() / "cache" / kApp / "crash_dumps", error)) {
      const std::string name = entry.path().filename();
      // The longer ending is tested first: a name ending in "_full.dmp" also ends in ".dmp" and
      // would otherwise count as a regular dump.
      if (name.ends_with("_full.dmp"))
        found.second.push_back(entry.path());
      else if (name.ends_with(".dmp"))
        found.first.push_back(entry.path());
    }
    return found;
  }

  // Takes the last non-empty line. For "a\nb\n", end is 2 (the b) and the newline before it is at
  // 1, so one character from index 2 is parsed. With a single line no newline is found and parsing
  // starts at 0.
  nlohmann::json LastCrashLogRecord() const {
    const std::string text = test::ReadFileOrEmpty(root_.path() / "config" / kApp / "crash_log.txt");
    const std::size_t end = text.find_last_not_of("\r\n");
    // A missing or blank log gives a JSON null, which fails the callers' is_object check.
    if (end == std::string::npos) return {};
    const std::size_t begin = text.rfind('\n', end);
    // The final false turns exceptions off: a malformed line gives a discarded value, which is not
    // an object either.
    return nlohmann::json::parse(
        text.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1)),
        nullptr, false);
  }

  // Must stay declared before bin_, whose initializer uses it.
  test::ScopedTempDir root_;
  fs::path bin_ = root_.path() / "bin";
};

// The crashed thread's walk, from "(crashed)" to the next thread.
std::string CrashedWalk(const std::string& walk) {
  const std::size_t start = walk.find("(crashed)");
  if (start == std::string::npos) return {};
  // When no thread follows, find returns npos; the count is then huge and substr stops at the end
  // of the text.
  return walk.substr(start, walk.find("\nThread ", start) - start);
}

// The name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores. The arguments are added to those that Run passes itself.
struct NonDumpableCase {
  const char* name;
  std::vector<std::string> arguments;
};

// WithParamInterface rather than TestWithParam, since RestrictedTracing already derives from
// ::testing::Test.
class NonDumpableCrash : public RestrictedTracing, public ::testing::WithParamInterface<NonDumpableCase> {};

TEST_P(NonDumpableCrash, IsCapturedWholeUnderItsOwnName) {
  const NonDumpableCase& c = GetParam();
  std::vector<std::string> arguments = {"--non-dumpable"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const test::ChildProcessResult result = Run(arguments);
  // RestrictedCrashOuter(1) calls RestrictedCrashMiddle(0), which has the leaf write to address 0
  // * 8 + 0x10 = 0x10. The process must still die of that signal after the client has handled it.
  ASSERT_EQ(result.term_signal, SIGSEGV) << result.standard_output << result.standard_error;
  EXPECT_EQ(result.standard_output.find("MiniDumpWriteDump failed"), std::string::npos) << result.standard_output;
  const auto [regular, full] = Dumps();
  ASSERT_EQ(regular.size(), 1u) << result.standard_output;
  EXPECT_TRUE(regular[0].filename().string().starts_with("restricted_crasher_")) << regular[0];
  EXPECT_EQ(full.size(), 1u) << result.standard_output;
  struct stat info {};
  ASSERT_EQ(stat(regular[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOtherUser) << "the dump belongs to the crashed process's user";
  const std::string walk = CrashedWalk(test::Stackwalk(regular[0], ZQ_RESTRICTED_SYMBOLS_DIR));
  EXPECT_NE(walk.find("RestrictedCrashLeaf"), std::string::npos) << walk;
  EXPECT_NE(walk.find("RestrictedCrashOuter"), std::string::npos) << walk;
  const nlohmann::json record = LastCrashLogRecord();
  // Fatal, because value() below throws on anything but an object.
  ASSERT_TRUE(record.is_object()) << "no crash log record";
  EXPECT_EQ(record.value("dump_path", ""), regular[0].string()) << record;
  EXPECT_EQ(record.value("capture", ""), "full") << record;
}

INSTANTIATE_TEST_SUITE_P(Handoffs, NonDumpableCrash,
                         ::testing::Values(NonDumpableCase{"Block", {"--handoff=block"}},
                                           NonDumpableCase{"Arguments", {"--handoff=args"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter says whether the reporter may trace.
class NonDumpableDump : public RestrictedTracing, public ::testing::WithParamInterface<bool> {};

// A dump without a crash gives the reporter its leave for that dump only;
// where it may not trace, the dump is the minimal one.
TEST_P(NonDumpableDump, RestoresTheProcessState) {
  const bool traceable = GetParam();
  const test::ChildProcessResult result = Run({"--non-dumpable", "--dump"}, traceable);
  // With --dump the crasher returns from main without crashing: 0 when the dump succeeded, 5 when
  // it did not.
  EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
  // The crasher's own line: 0 before shows that --non-dumpable took effect, 0 after that the dump
  // left the state as it was.
  EXPECT_NE(result.standard_output.find("dump result=0 dumpable before=0 after=0"), std::string::npos)
      << result.standard_output;
  EXPECT_NE(result.standard_output.find(traceable ? "capture: full" : "capture: minimal"), std::string::npos)
      << result.standard_output;
  const auto [regular, full] = Dumps();
  ASSERT_EQ(regular.size(), 1u) << result.standard_output;
  EXPECT_TRUE(regular[0].filename().string().starts_with("restricted_crasher_")) << regular[0];
  EXPECT_EQ(full.size(), traceable ? 1u : 0u) << result.standard_output;
  const std::string walk = CrashedWalk(test::Stackwalk(regular[0], ZQ_RESTRICTED_SYMBOLS_DIR));
  // The dump is requested from main itself, so main is the frame to look for and not the crash
  // chain.
  EXPECT_NE(walk.find("restricted_crasher!main"), std::string::npos) << walk;
}

INSTANTIATE_TEST_SUITE_P(Reporters, NonDumpableDump, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Traceable" : "Untraceable"); });

// At its descriptor limit the crashed process cannot open its map: the
// reporter reads the map itself, and the crashed function is still named.
TEST_F(RestrictedTracing, UntraceableCrashAtTheDescriptorLimitNamesItsFunction) {
  // The crasher lowers its limit to 64 and opens /dev/null until that fails, after the client is
  // installed. The filter binds the reporter alone, not the crasher.
  const test::ChildProcessResult result = Run({"--use-all-fds"}, false);
  ASSERT_EQ(result.term_signal, SIGSEGV) << result.standard_output << result.standard_error;
  EXPECT_NE(result.standard_output.find("capture: minimal"), std::string::npos) << result.standard_output;
  const auto [regular, full] = Dumps();
  ASSERT_EQ(regular.size(), 1u) << result.standard_output;
  const std::string walk = CrashedWalk(test::Stackwalk(regular[0], ZQ_RESTRICTED_SYMBOLS_DIR));
  EXPECT_NE(walk.find("RestrictedCrashLeaf"), std::string::npos) << walk;
}

class UntraceableCrash : public RestrictedTracing, public ::testing::WithParamInterface<NonDumpableCase> {};

// The reporter may not trace: the crash snapshot gives a minimal dump that
// names the crashed function and its callers, found by call frame
// information, and says what it lacks; the application is released.
TEST_P(UntraceableCrash, GivesAMinimalDumpFromItsSnapshot) {
  const test::ChildProcessResult result = Run(GetParam().arguments, false);
  ASSERT_EQ(result.term_signal, SIGSEGV) << result.standard_output << result.standard_error;
  const std::string& output = result.standard_output;
  EXPECT_NE(output.find("capture: minimal"), std::string::npos) << output;
  EXPECT_NE(output.find("no full memory dump: the crashed process may not be traced"), std::string::npos) << output;
  EXPECT_NE(output.find("application released"), std::string::npos) << output;
  // The closing steps ran.
  EXPECT_NE(output.find("[zq_crash] not upload to crashpad server"), std::string::npos) << output;
  const auto [regular, full] = Dumps();
  ASSERT_EQ(regular.size(), 1u) << output;
  EXPECT_TRUE(full.empty()) << output;
  EXPECT_TRUE(regular[0].filename().string().starts_with("restricted_crasher_")) << regular[0];

  const std::string walk = test::Stackwalk(regular[0], ZQ_RESTRICTED_SYMBOLS_DIR);
  EXPECT_NE(walk.find("Crash reason:  SIGSEGV"), std::string::npos) << walk.substr(0, 3000);
  // Threads are numbered from 0, so a second one would appear as "Thread 1".
  EXPECT_EQ(walk.find("Thread 1"), std::string::npos) << "the crashed thread alone";
  const std::string crashed = CrashedWalk(walk);
  const std::size_t leaf = crashed.find("RestrictedCrashLeaf");
  const std::size_t middle = crashed.find("RestrictedCrashMiddle");
  const std::size_t outer = crashed.find("RestrictedCrashOuter");
  const std::size_t main_frame = crashed.find("restricted_crasher!main");
  // These four are fatal because npos is the largest value: it would distort the order check, and
  // substr would throw on it.
  ASSERT_NE(leaf, std::string::npos) << crashed;
  ASSERT_NE(middle, std::string::npos) << crashed;
  ASSERT_NE(outer, std::string::npos) << crashed;
  ASSERT_NE(main_frame, std::string::npos) << crashed;
  // The walk prints the innermost frame first, so callers stand at larger offsets.
  EXPECT_TRUE(leaf < middle && middle < outer && outer < main_frame) << crashed;
  // The callers' frames come from the CFI of the symbol file.
  const std::string callers = crashed.substr(middle, main_frame - middle);
  EXPECT_NE(callers.find("Found by: call frame info"), std::string::npos) << crashed;

  const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(regular[0].string()));
  ASSERT_TRUE(comment.valid);
  EXPECT_EQ(comment.annotations.count("capture") ? comment.annotations.at("capture") : "", "minimal");
  // A missing note yields npos, so it fails the expectation instead of making at() throw.
  EXPECT_NE(comment.annotations.count("capture_note") ? comment.annotations.at("capture_note").find("other threads")
                                                      : std::string::npos,
            std::string::npos);
  const nlohmann::json record = LastCrashLogRecord();
  ASSERT_TRUE(record.is_object()) << "no crash log record";
  EXPECT_EQ(record.value("dump_path", ""), regular[0].string()) << record;
  EXPECT_EQ(record.value("capture", ""), "minimal") << record;
  EXPECT_NE(record.value("capture_note", "").find("may not be traced"), std::string::npos) << record;
}

INSTANTIATE_TEST_SUITE_P(Handoffs, UntraceableCrash,
                         ::testing::Values(NonDumpableCase{"Block", {"--handoff=block"}},
                                           NonDumpableCase{"NonDumpableArguments",
                                                           {"--handoff=args", "--non-dumpable"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stack overflow leaves the stack pointer outside any mapping: the
// snapshot holds no stack, and the minimal dump still names the function.
TEST_F(RestrictedTracing, UntraceableStackOverflowGivesItsCrashedFunction) {
  // Each call takes a frame of more than 512 bytes and adds to the result after the recursive call
  // returns. No callers are checked below, as there is no stack to walk.
  const test::ChildProcessResult result = Run({"--overflow"}, false);
  ASSERT_EQ(result.term_signal, SIGSEGV) << result.standard_output << result.standard_error;
  EXPECT_NE(result.standard_output.find("capture: minimal"), std::string::npos) << result.standard_output;
  const auto [regular, full] = Dumps();
  ASSERT_EQ(regular.size(), 1u) << result.standard_output;
  const std::string walk = test::Stackwalk(regular[0], ZQ_RESTRICTED_SYMBOLS_DIR);
  EXPECT_NE(walk.find("Crash reason:  SIGSEGV"), std::string::npos) << walk.substr(0, 3000);
  EXPECT_NE(CrashedWalk(walk).find("RestrictedOverflow"), std::string::npos) << walk.substr(0, 3000);
}

struct CheckCase {
  const char* name;
  const char* program;             // started in bin/ with --check
  std::vector<std::string> lines;  // each a line's beginning
};

class CaptureCheck : public RestrictedTracing, public ::testing::WithParamInterface<CheckCase> {};

// --check tries to trace a child of its own and says what a crash gives.
TEST_P(CaptureCheck, SaysWhatACrashWouldGive) {
  const CheckCase& c = GetParam();
  // Started directly and not through Run, so the check runs as root in a tree that root still
  // owns. The launcher passes its arguments on, so --check reaches the reporter in both cases.
  test::ChildProcessOptions options;
  options.program = (bin_ / c.program).string();
  options.arguments = {options.program, "--check"};
  options.environment = {{"HOME", root_.Child("home")},
                         {"XDG_CACHE_HOME", root_.Child("cache")},
                         {"XDG_CONFIG_HOME", root_.Child("config")},
                         {"ZQ_NO_TRACE_REPORTER", (bin_ / "zq_crash_reporter").string()}};
  const test::ChildProcessResult result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
  for (const std::string& line : c.lines) {
    // The leading newline ties the text to a line's beginning; a match on the very first line of
    // output would not count.
    EXPECT_NE(result.standard_output.find("\n" + line), std::string::npos) << line << "\n" << result.standard_output;
  }
}

INSTANTIATE_TEST_SUITE_P(Reporters, CaptureCheck,
                         ::testing::Values(CheckCase{"Traceable",
                                                     "zq_crash_reporter",
                                                     {"ok    tracing: allowed",
                                                      "ok    crash capture: full: every thread"}},
                                           CheckCase{"SeccompRefusesPtrace",
                                                     "no_trace_launcher",
                                                     {"warn  tracing: ptrace: Operation not permitted; ",
                                                      "warn  crash capture: minimal dump: the crashed thread alone"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq
