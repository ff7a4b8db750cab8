// Real crashes of zq_crash_demo, handed over to zq_fake_reporter: the signal
// the demo dies of, what the reporter inherited and read, the release wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test_support/scoped_temp_dir.h"

// Starts the crash demo as a real child process and checks two things together: how the demo
// ended, taken from its wait status, and what the fake reporter saw, taken from the record it
// writes. Run() passes the record path and the mode through the environment, waits for the demo,
// then for the record, and returns both in a DemoRun. The parameterised test crosses the crash
// kinds with both hand-off forms; the tests after it take single situations, such as a missing
// reporter, a wait that runs out or a dump without a crash. The files of a run live in the
// fixture's temporary directory.
extern char** environ;

namespace zq::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// UTF-8 on purpose: the text crosses the block byte for byte.
constexpr char kCrashInfo[] = "build=1.2.3; gpu=\xC3\xBC\xE2\x9C\x93";

// At most one of signal and exit_code is filled in: a demo killed by a signal keeps exit_code -1,
// and one that exits keeps signal 0.
struct DemoRun {
  pid_t pid = 0;
  int signal = 0;     // the signal it died of; 0 when it exited
  int exit_code = -1;  // when it exited
  milliseconds elapsed{0};
  std::string output;  // standard output and error
  std::map<std::string, std::string> record;  // the fake reporter's; empty when none
};

// Splits each line at its first equals sign, so a value may contain more of them:
// "crash_info=build=1.2.3" gives the key crash_info and the value build=1.2.3. Lines without the
// sign are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseRecord(const std::string& text) {
  std::map<std::string, std::string> record;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return record;
}

class CrashClientProcessTest : public ::testing::Test {
 protected:
  // Runs |program| with |arguments| after argument 0 and the fake reporter's
  // |mode|; waits for it to end and, when |expect_record|, for the record.
  DemoRun Run(std::vector<std::string> arguments, const std::string& mode = "release",
              bool expect_record = true, const std::string& program = test::ProgramPath("zq_crash_demo")) {
    const std::filesystem::path record_path = dir_.path() / "record.txt";
    const std::string output_path = dir_.Child("output.txt");
    // A test may call Run() more than once; a record left from the call before would end the wait
    // below at once and be read as the new one.
    std::filesystem::remove(record_path);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // Inherited settings of the fake reporter are dropped, so the two added below are the only
      // ones it sees.
      if (!std::string_view(*entry).starts_with("ZQ_FAKE_REPORTER_")) environment.emplace_back(*entry);
    }
    environment.push_back("ZQ_FAKE_REPORTER_RECORD=" + test::PathToUtf8(record_path));
    environment.push_back("ZQ_FAKE_REPORTER_MODE=" + mode);
    arguments.insert(arguments.begin(), program);
    // These arrays point into the strings of arguments and environment, which must not change from
    // here until execve. They are built before fork so that the child has no memory to allocate.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    DemoRun run;
    // The descriptor itself closes at execve, while the copies made by dup2 do not carry the flag
    // and stay open as the demo's output and error.
    const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(output, 0);
    const auto start = Clock::now();
    run.pid = fork();
    if (run.pid == 0) {
      dup2(output, 1);
      dup2(output, 2);
      execve(program.c_str(), argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
      // from the test process, and 127 then appears as the exit code.
      _exit(127);
    }
    close(output);
    int status = 0;
    // Polling instead of a blocking wait lets the test enforce its own limit. That limit of 90 s
    // lies above the demo's default wait of 60 s, so a wait that runs its full time still ends by
    // itself.
    while (waitpid(run.pid, &status, WNOHANG) == 0) {
      if (Clock::now() - start > std::chrono::seconds(90)) {
        ADD_FAILURE() << "the demo did not end; killed";
        kill(run.pid, SIGKILL);
        // The killed child still has to be reaped, and this call also fills in the status read
        // below, which then reports SIGKILL.
        waitpid(run.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    run.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    run.output = test::ReadFileOrEmpty(output_path);
    // The reporter can outlive the demo, since it also records whether the crashed process has
    // exited, so the record may appear only after waitpid has returned. If it never does, the text
    // read is empty and the check below fails.
    if (expect_record) {
      const auto deadline = Clock::now() + std::chrono::seconds(45);
      while (!std::filesystem::exists(record_path) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      run.record = ParseRecord(test::ReadFileOrEmpty(record_path));
      EXPECT_FALSE(run.record.empty()) << "no record from the fake reporter";
    }
    return run;
  }

  test::ScopedTempDir dir_;
};

struct CrashCase {
  const char* kind;
  int signal;
};

// GoogleTest finds this by its name and argument type and prints the kind instead of the raw bytes
// of the struct.
void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.kind; }

constexpr CrashCase kCrashCases[] = {
    {"segv", SIGSEGV}, {"access-violation", SIGSEGV}, {"abort", SIGABRT},
    {"fpe", SIGFPE},   {"ill", SIGILL},               {"stack-overflow", SIGSEGV},
};

class CrashClientHandOffTest : public CrashClientProcessTest,
                         public ::testing::WithParamInterface<std::tuple<CrashCase, std::string>> {};

TEST_P(CrashClientHandOffTest, DiesOfItsSignalAfterTheHandOff) {
  const auto [crash, handoff] = GetParam();
  const std::string fake = test::ProgramPath("zq_fake_reporter");
  DemoRun run = Run({std::string("--crash=") + crash.kind, "--type=renderer", "--threads=2", "--heap-mib=8",
                     std::string("--handoff=") + handoff, std::string("--crash-info=") + kCrashInfo,
                     "--reporter=" + fake});
  const std::string pid = std::to_string(run.pid);
  EXPECT_EQ(run.signal, crash.signal) << run.output;
  EXPECT_NE(run.output.find("zq_crash_demo: pid " + pid + " crashing with " + crash.kind), std::string::npos)
      << run.output;
  // Well below the default wait of 60 s, so the demo ended because it was released and not because
  // its wait ran out.
  EXPECT_LT(run.elapsed, milliseconds(30000));

  // A key missing from the record reads as an empty string here, so it fails its comparison
  // instead of throwing.
  auto& r = run.record;
  EXPECT_EQ(r["form"], handoff);
  if (handoff == "args") {
    EXPECT_EQ(r["argc"], "1");
    // In this form the whole message is argument 0. With pid 4242 it begins
    // /crash:4242:4242:0x3:0x4: and ends with an address that cannot be foreseen, so that part is
    // taken from the record.
    EXPECT_EQ(r["argv0"], "/crash:" + pid + ":" + pid + ":0x3:0x4:" + r["exception_pointers"]);
  } else {
    EXPECT_EQ(r["argc"], "2");
    EXPECT_EQ(r["argv0"], fake);
    // The value is the number of the inherited descriptor that holds the block, checked as fd 5
    // below.
    EXPECT_EQ(r["argv1"], "--zq-crash-reporter=0x5");
    EXPECT_EQ(r["block_reserved"], "0x0");
    EXPECT_EQ(r["crash_info"], kCrashInfo);
    // The length is in bytes without the ending null: 22 here, although the text has only 19
    // characters.
    EXPECT_EQ(r["crash_info_length"], std::to_string(sizeof kCrashInfo - 1));
  }
  // The hand-off and the four inherited fds, and nothing else inherited.
  EXPECT_EQ(r["pid"], pid);
  EXPECT_EQ(r["tid"], pid);  // the main thread crashed
  EXPECT_EQ(r["thread_exists"], "1");
  // The main thread and the two asked for with --threads=2.
  EXPECT_EQ(r["thread_count"], "3");
  EXPECT_EQ(r["process_handle"], "0x3");
  EXPECT_EQ(r["event_handle"], "0x4");
  EXPECT_EQ(r["fd3_kind"], "anon_inode:[pidfd]");
  EXPECT_EQ(r["fd4_kind"], "anon_inode:[eventfd]");
  // Expected in both forms: the block is inherited even when argument 0 carries the message. Linux
  // shows a memfd as deleted because it has no name in any file system.
  EXPECT_EQ(r["fd5_kind"], "/memfd:zq_crash_handoff (deleted)");
  EXPECT_EQ(r["fd5_size"], "56");
  EXPECT_EQ(r["fd6_kind"], "/memfd:zq_crash_snapshot (deleted)");
  EXPECT_EQ(r["pidfd_pid"], pid);
  EXPECT_EQ(r["extra_fds"], "0");
  EXPECT_NE(r["cmdline"].find(" --type=renderer "), std::string::npos) << r["cmdline"];
  // The crashed process's memory and ptrace.
  EXPECT_EQ(r["record_read"], "ok");
  EXPECT_EQ(r["siginfo_signo"], std::to_string(crash.signal));
  EXPECT_EQ(r["ucontext_read"], "1");
  EXPECT_EQ(r["ptrace"], "ok");
  // Released, not a child of the crashed process, and alive after its death.
  EXPECT_EQ(r["event_set"], "1");
  EXPECT_NE(r["parent_pid"], pid);
  EXPECT_EQ(r["crashed_process_exited"], "1");
}

// Test names may not contain a hyphen, so access-violation with args becomes
// access_violation_args.
std::string CaseName(const ::testing::TestParamInfo<CrashClientHandOffTest::ParamType>& info) {
  std::string name = std::get<0>(info.param).kind + ("_" + std::get<1>(info.param));
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(CrashClientKinds, CrashClientHandOffTest,
                         ::testing::Combine(::testing::ValuesIn(kCrashCases), ::testing::Values(std::string("args"), std::string("block"))),
                         CaseName);

// No record is awaited, because no reporter can start to write one.
TEST_F(CrashClientProcessTest, MissingReporterStillDiesPromptly) {
  // The default wait is 60 s; the failed start ends it at once.
  const DemoRun run = Run({"--crash=segv", "--reporter=" + dir_.Child("missing")}, "release", false);
  EXPECT_EQ(run.signal, SIGSEGV) << run.output;
  EXPECT_LT(run.elapsed, milliseconds(10000));
}

TEST_F(CrashClientProcessTest, UnreleasedWaitEndsAtTheTimeOut) {
  const DemoRun run = Run({"--crash=abort", "--wait-ms=700", "--handoff=args",
                           "--reporter=" + test::ProgramPath("zq_fake_reporter")},
                          "hold");
  EXPECT_EQ(run.signal, SIGABRT) << run.output;
  // The lower bound shows that the demo did wait for its release; the upper one shows that it kept
  // to its 700 ms and not to the default.
  EXPECT_GE(run.elapsed, milliseconds(700));
  EXPECT_LT(run.elapsed, milliseconds(20000));
  auto record = run.record;
  EXPECT_EQ(record["event_set"], "0");
  EXPECT_EQ(record["crashed_process_exited"], "1");
}

// The demo is copied into a folder of its own and started without --reporter, so it has to find
// zq_crash_reporter there. The recorded argument 0 is the path of the link, not of the program
// behind it.
TEST_F(CrashClientProcessTest, DefaultReporterIsBesideTheExecutable) {
  const std::filesystem::path app = dir_.path() / "app";
  std::filesystem::create_directories(app);
  std::filesystem::copy_file(test::ProgramPath("zq_crash_demo"), app / "zq_crash_demo");
  std::filesystem::create_symlink(test::ProgramPath("zq_fake_reporter"), app / "zq_crash_reporter");
  DemoRun run = Run({"--crash=ill"}, "release", true, test::PathToUtf8(app / "zq_crash_demo"));
  EXPECT_EQ(run.signal, SIGILL) << run.output;
  EXPECT_EQ(run.record["argv0"], test::PathToUtf8(app / "zq_crash_reporter"));
  EXPECT_EQ(run.record["event_set"], "1");
}

// Relative paths given to install are taken against the working directory
// of that moment: after a change of directory, a crash neither starts a
// program of the reporter's name in the new folder nor names another
// installation folder. A stale installation folder in the environment gives
// way to the stated one.
TEST_F(CrashClientProcessTest, RelativePathsAreFixedAtInstall) {
  namespace fs = std::filesystem;
  const fs::path app = dir_.path() / "app";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const fs::path impostor_ran = dir_.path() / "impostor_ran";
  fs::create_directories(app / "install");
  fs::create_directories(elsewhere / "install");
  fs::create_symlink(test::ProgramPath("zq_fake_reporter"), app / "zq_fake_reporter");
  // The script leaves a file behind when it runs, which makes a wrong lookup visible.
  test::WriteFileOrFail(elsewhere / "zq_fake_reporter", "#!/bin/sh\necho ran > '" + impostor_ran.string() + "'\n");
  // Without the right to execute, a wrong lookup would merely fail to start and leave no trace of
  // the script.
  fs::permissions(elsewhere / "zq_fake_reporter", fs::perms::owner_all);
  // Run() copies the environment of the test process at each call, so the stale value reaches the
  // demo in both rounds. It is removed at the end to keep it from later tests.
  ASSERT_EQ(setenv("crash_report_install_dir", "/stale", 1), 0);
  for (const std::string handoff : {"args", "block"}) {
    SCOPED_TRACE(handoff);
    DemoRun run = Run({"--crash=segv", "--handoff=" + handoff, "--start-dir=" + app.string(),
                       "--reporter=zq_fake_reporter", "--install-dir=install", "--chdir=" + elsewhere.string()});
    EXPECT_EQ(run.signal, SIGSEGV) << run.output;
    EXPECT_FALSE(fs::exists(impostor_ran)) << "the program in the new working directory ran";
    // Only the block form has the program's path in argument 0; in the other form the message
    // takes its place.
    if (handoff == "block") EXPECT_EQ(run.record["argv0"], (app / "zq_fake_reporter").string());
    EXPECT_EQ(run.record["install_dir"], (app / "install").string());
    EXPECT_EQ(run.record["event_set"], "1");
  }
  unsetenv("crash_report_install_dir");
}

TEST_F(CrashClientProcessTest, WithoutCrashExitsNormally) {
  const DemoRun run = Run({"--threads=1", "--crash-info=x"}, "release", false);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // An unknown crash kind is refused with exit code 2 and not taken as a run without a crash.
  EXPECT_EQ(Run({"--crash=nothing"}, "release", false).exit_code, 2);
}

// A dump of the running demo goes through the same hand-off as a crash,
// with fds of its own, and the demo goes on: exit 0 when released, 4 when
// the reporter held it past the wait.
TEST_F(CrashClientProcessTest, DumpWithoutCrashHandsOverAndGoesOn) {
  struct Case {
    const char* mode;
    int exit_code;
    const char* event_set;
  } cases[] = {{"release", 0, "1"}, {"hold", 4, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The short wait matters for the hold case, which has to run out before the demo can go on and
    // exit with 4.
    DemoRun run = Run({"--dump-without-crash=checked", "--wait-ms=1500", "--handoff=args", "--threads=1",
                       "--reporter=" + test::ProgramPath("zq_fake_reporter")},
                      c.mode);
    EXPECT_EQ(run.signal, 0) << run.output;
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    auto& r = run.record;
    const std::string pid = std::to_string(run.pid);
    EXPECT_EQ(r["argv0"], "/crash:" + pid + ":" + pid + ":0x3:0x4:" + r["exception_pointers"]);
    EXPECT_EQ(r["tid"], pid);
    EXPECT_EQ(r["record_read"], "ok");
    // No crash signal exists here, so the record made for the dump carries SIGTRAP.
    EXPECT_EQ(r["siginfo_signo"], std::to_string(SIGTRAP));
    EXPECT_EQ(r["ucontext_read"], "1");
    EXPECT_EQ(r["ptrace"], "ok");
    EXPECT_EQ(r["fd3_kind"], "anon_inode:[pidfd]");
    EXPECT_EQ(r["fd4_kind"], "anon_inode:[eventfd]");
    EXPECT_EQ(r["extra_fds"], "0");
    EXPECT_EQ(r["event_set"], c.event_set);
  }
}

}  // namespace
}  // namespace zq::client
