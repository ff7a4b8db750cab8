// Real crashes of zq_crash_demo.exe, handed over to zq_fake_reporter.exe: the
// exit code the demo dies with, what the reporter inherited and read, the
// release wait.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win/wide_string_win.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// UTF-8 on purpose: the text crosses the block byte for byte.
constexpr char kCrashInfo[] = "build=1.2.3; gpu=\xC3\xBC\xE2\x9C\x93";

struct DemoRun {
  std::string pid;         // as the demo printed it; empty when it did not
  std::uint32_t exit_code = 0;
  milliseconds elapsed{0};  // until the demo and whatever inherited its output ended
  std::string output;       // standard output and error
  std::map<std::string, std::string> record;  // the fake reporter's; empty when none
};

std::map<std::string, std::string> ParseRecord(const std::string& text) {
  std::map<std::string, std::string> record;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return record;
}

// |value| as the client writes handles and addresses: 16 upper-case digits.
std::string Pointer(const std::string& hex) {
  char text[32];
  std::snprintf(text, sizeof text, "%016llX", std::stoull(hex, nullptr, 16));
  return text;
}

// |path| as install makes it full (GetFullPathNameW; "/dir" is relative to
// the current drive).
std::string FullPath(const std::string& path) {
  wchar_t full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(platform::Utf8ToWide(path).c_str(), MAX_PATH * 4, full, nullptr);
  return length > 0 && length < MAX_PATH * 4 ? platform::WideToUtf8(std::wstring(full, length)) : path;
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class CrashClientProcessTest : public ::testing::Test {
 protected:
  // Runs |program| with |arguments| after argument 0 and the fake reporter's
  // |mode|; waits for it (and the reporter, which inherits its output) to
  // end and, when |expect_record|, reads the record.
  DemoRun Run(std::vector<std::string> arguments, const std::string& mode = "release",
              bool expect_record = true, const std::string& program = test::ProgramPath("zq_crash_demo")) {
    const std::filesystem::path record_path = dir_.path() / "record.txt";
    std::filesystem::remove(record_path);
    test::ChildProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.arguments.insert(options.arguments.begin(), program);
    options.environment = {{"ZQ_FAKE_REPORTER_RECORD", test::PathToUtf8(record_path)},
                           {"ZQ_FAKE_REPORTER_MODE", mode}};
    options.timeout_ms = 90000;
    const auto start = Clock::now();
    const test::ChildProcessResult result = test::RunChildProcess(options);
    DemoRun run;
    run.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    run.exit_code = static_cast<std::uint32_t>(result.exit_code);
    run.output = result.standard_output + result.standard_error;
    std::smatch match;
    if (std::regex_search(run.output, match, std::regex("zq_crash_demo: pid (\\d+) "))) run.pid = match[1];
    if (expect_record) {
      const auto deadline = Clock::now() + std::chrono::seconds(45);
      while (!std::filesystem::exists(record_path) && Clock::now() < deadline) Sleep(10);
      run.record = ParseRecord(test::ReadFileOrEmpty(record_path));
      EXPECT_FALSE(run.record.empty()) << "no record from the fake reporter";
    }
    return run;
  }

  test::ScopedTempDir dir_;
};

struct CrashCase {
  const char* kind;
  std::uint32_t exception_code;  // as the reporter reads it
  std::uint32_t exit_code;
};

void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.kind; }

constexpr CrashCase kCrashCases[] = {
    {"segv", 0xC0000005, 0xC0000005},
    {"access-violation", 0xC0000005, 0xC0000005},
    // abort() raises no exception: the client reports STATUS_FATAL_APP_EXIT
    // and the C run-time then exits with 3.
    {"abort", 0x40000015, 3},
    {"fpe", 0xC0000094, 0xC0000094},
    {"ill", 0xC000001D, 0xC000001D},
    {"stack-overflow", 0xC00000FD, 0xC00000FD},
    // Errors of the C run-time and of C++ that raise no exception: the
    // client's handlers report them with codes of their own and then end the
    // process as the run-time would (abort()'s 3, or the error's code).
    {"invalid-parameter", 0xC0000417, 0xC0000417},
    {"purecall", 0xE05A5101, 3},
    {"cpp-exception", 0xE05A5103, 3},
    {"terminate", 0xE05A5102, 3},
};

class CrashClientHandOffTest : public CrashClientProcessTest,
                               public ::testing::WithParamInterface<std::tuple<CrashCase, std::string>> {};

TEST_P(CrashClientHandOffTest, DiesOfItsExceptionAfterTheHandOff) {
  const auto [crash, handoff] = GetParam();
  const std::string fake = test::ProgramPath("zq_fake_reporter");
  // After a stack overflow Wine's own unhandled-exception path (it starts a
  // debugger) overflows the stack that is left, which ends only the crashing
  // thread, with exit code 0: the process ends only when no other thread is
  // left. The report itself is made all the same.
  const bool wine_overflow = std::string_view(crash.kind) == "stack-overflow" && UnderWine();
  std::vector<std::string> arguments = {std::string("--crash=") + crash.kind, "--type=renderer", "--heap-mib=8",
                                        "--handoff=" + handoff, std::string("--crash-info=") + kCrashInfo,
                                        "--reporter=" + fake};
  if (!wine_overflow) arguments.push_back("--threads=2");
  DemoRun run = Run(arguments);
  ASSERT_FALSE(run.pid.empty()) << run.output;
  EXPECT_NE(run.output.find("zq_crash_demo: pid " + run.pid + " crashing with " + crash.kind), std::string::npos)
      << run.output;
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(crash.exit_code));
  if (!wine_overflow) {
    EXPECT_EQ(run.exit_code, crash.exit_code) << run.output;
    EXPECT_EQ(run.record["crashed_exit_code"], code);
  }
  // Released: far from the default wait of 60 s.
  EXPECT_LT(run.elapsed, milliseconds(30000));

  auto& r = run.record;
  EXPECT_EQ(r["form"], handoff);
  if (handoff == "args") {
    EXPECT_EQ(r["argc"], "1");
    EXPECT_EQ(r["argv0"], "/crash:" + run.pid + ":" + r["tid"] + ":" + Pointer(r["process_handle"]) + ":" +
                              Pointer(r["event_handle"]) + ":" + Pointer(r["exception_pointers"]));
  } else {
    EXPECT_EQ(r["argc"], "2");
    EXPECT_EQ(r["argv0"], FullPath(fake));
    EXPECT_TRUE(std::regex_match(r["argv1"], std::regex("--zq-crash-reporter=[0-9A-F]{16}"))) << r["argv1"];
    EXPECT_EQ(r["mapping_type"], "Section");
    EXPECT_EQ(r["block_reserved"], "0x0");
    EXPECT_EQ(r["crash_info"], kCrashInfo);
    EXPECT_EQ(r["crash_info_length"], std::to_string(sizeof kCrashInfo - 1));
  }
  // The handles name this crash's process and event.
  EXPECT_EQ(r["pid"], run.pid);
  EXPECT_EQ(r["process_type"], "Process");
  EXPECT_EQ(r["process_handle_pid"], run.pid);
  EXPECT_EQ(r["event_type"], "Event");
  EXPECT_EQ(r["event_was_set"], "0");
  EXPECT_EQ(r["thread_pid"], run.pid) << "the crashing thread is the crashed process's";
  EXPECT_NE(r["cmdline"].find(" --type=renderer "), std::string::npos) << r["cmdline"];
  // The exception pointers lead to this crash's record and context.
  EXPECT_EQ(r["pointers_read"], "ok");
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(crash.exception_code));
  EXPECT_EQ(r["exception_code"], code);
  EXPECT_EQ(r["exception_address"], r["context_rip"]);
  EXPECT_EQ(r["event_set"], "1");
  EXPECT_EQ(r["crashed_process_exited"], "1");
}

std::string CaseName(const ::testing::TestParamInfo<CrashClientHandOffTest::ParamType>& info) {
  std::string name = std::get<0>(info.param).kind + ("_" + std::get<1>(info.param));
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(CrashClientKinds, CrashClientHandOffTest,
                         ::testing::Combine(::testing::ValuesIn(kCrashCases),
                                            ::testing::Values(std::string("args"), std::string("block"))),
                         CaseName);

TEST_F(CrashClientProcessTest, MissingReporterStillDiesPromptly) {
  // The default wait is 60 s; the failed start ends it at once.
  const DemoRun run = Run({"--crash=segv", "--reporter=" + dir_.Child("missing.exe")}, "release", false);
  EXPECT_EQ(run.exit_code, 0xC0000005u) << run.output;
  EXPECT_LT(run.elapsed, milliseconds(10000));
}

TEST_F(CrashClientProcessTest, UnreleasedWaitEndsAtTheTimeOut) {
  const DemoRun run = Run({"--crash=access-violation", "--wait-ms=700", "--handoff=args",
                           "--reporter=" + test::ProgramPath("zq_fake_reporter")},
                          "hold");
  EXPECT_EQ(run.exit_code, 0xC0000005u) << run.output;
  EXPECT_GE(run.elapsed, milliseconds(700));
  EXPECT_LT(run.elapsed, milliseconds(20000));
  auto record = run.record;
  EXPECT_EQ(record["event_set"], "0");
  EXPECT_EQ(record["crashed_process_exited"], "1");
}

TEST_F(CrashClientProcessTest, DefaultReporterIsBesideTheExecutable) {
  const std::filesystem::path app = dir_.path() / "app";
  std::filesystem::create_directories(app);
  std::filesystem::copy_file(test::Utf8ToPath(test::ProgramPath("zq_crash_demo")), app / "zq_crash_demo.exe");
  std::filesystem::copy_file(test::Utf8ToPath(test::ProgramPath("zq_fake_reporter")), app / "zq_crash_reporter.exe");
  DemoRun run = Run({"--crash=ill"}, "release", true, test::PathToUtf8(app / "zq_crash_demo.exe"));
  EXPECT_EQ(run.exit_code, 0xC000001Du) << run.output;
  EXPECT_EQ(CompareStringOrdinal(platform::Utf8ToWide(run.record["argv0"]).c_str(), -1,
                                 (app / "zq_crash_reporter.exe").c_str(), -1, TRUE),
            CSTR_EQUAL)
      << run.record["argv0"];
  EXPECT_EQ(run.record["event_set"], "1");
}

// Relative paths given to install are taken against the working directory
// of that moment: after a change of directory, a crash neither starts a
// program of the reporter's name in the new folder (here a copy of the demo,
// which writes no record) nor names another installation folder.
TEST_F(CrashClientProcessTest, RelativePathsAreFixedAtInstall) {
  namespace fs = std::filesystem;
  const fs::path app = dir_.path() / "app";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(app / "install");
  fs::create_directories(elsewhere / "install");
  fs::copy_file(test::Utf8ToPath(test::ProgramPath("zq_fake_reporter")), app / "zq_fake_reporter.exe");
  fs::copy_file(test::Utf8ToPath(test::ProgramPath("zq_crash_demo")), elsewhere / "zq_fake_reporter.exe");
  DemoRun run = Run({"--crash=segv", "--start-dir=" + test::PathToUtf8(app), "--reporter=zq_fake_reporter.exe",
                     "--install-dir=install", "--chdir=" + test::PathToUtf8(elsewhere)});
  EXPECT_EQ(run.exit_code, 0xC0000005u) << run.output;
  const auto same_path = [](const std::string& utf8, const fs::path& path) {
    return CompareStringOrdinal(platform::Utf8ToWide(utf8).c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL;
  };
  EXPECT_TRUE(same_path(run.record["argv0"], app / "zq_fake_reporter.exe")) << run.record["argv0"];
  EXPECT_TRUE(same_path(run.record["install_dir"], app / "install")) << run.record["install_dir"];
  EXPECT_EQ(run.record["event_set"], "1");
}

TEST_F(CrashClientProcessTest, WithoutCrashExitsNormally) {
  const DemoRun run = Run({"--threads=1", "--crash-info=x"}, "release", false);
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(Run({"--crash=nothing"}, "release", false).exit_code, 2u);
}

}  // namespace
}  // namespace zq::client
