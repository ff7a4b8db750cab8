// Applications crashing at their descriptor limit, as processes: the demo
// with every descriptor in use, or under a limit as low as 16, crashes into
// the real reporter, which must capture it and release it well within its
// wait; where the reporter cannot start or dies at once, the application
// must be released within 1 s. The release times are printed for
// RELIABILITY.md.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "minidump/minidump_directory.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

extern char** environ;

namespace zq {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The demo's longest wait for its release: far above every bound below, so
// that a release by the time-out fails them.
constexpr int kWaitMs = 30000;
// How soon an application whose reporter ended without releasing it is
// released.
constexpr double kReleaseWithoutReporterSeconds = 1.0;
// How soon the real reporter captures and releases the small demo.
constexpr double kCaptureSeconds = 10.0;

constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kMiscInfoStream = 15;

enum class Reporter {
  kReal,           // zq_crash_reporter beside the demo
  kMissing,        // no file at the reporter's path
  kNotExecutable,  // a copy of the reporter without execute permission
  kDiesAtOnce,     // starts and kills itself at once
};

struct LimitCase {
  const char* name;
  int fd_limit;  // RLIMIT_NOFILE of the demo (soft and hard)
  bool exhaust;  // the demo uses up every descriptor before it crashes
  Reporter reporter;
  const char* handoff;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

constexpr LimitCase kCases[] = {
    {"AllInUseUnder1024_Captured", 1024, true, Reporter::kReal, "block"},
    {"AllInUseUnder16_Captured", 16, true, Reporter::kReal, "args"},
    {"LimitOf16_Captured", 16, false, Reporter::kReal, "block"},
    {"AllInUse_ReporterMissing", 256, true, Reporter::kMissing, "block"},
    {"AllInUse_ReporterNotExecutable", 256, true, Reporter::kNotExecutable, "args"},
    {"AllInUse_ReporterDiesAtOnce", 256, true, Reporter::kDiesAtOnce, "block"},
    {"AllInUseUnder16_ReporterMissing", 16, true, Reporter::kMissing, "args"},
    {"LimitOf16_ReporterDiesAtOnce", 16, false, Reporter::kDiesAtOnce, "block"},
};

// How one run of the demo went.
struct DemoRun {
  int term_signal = 0;   // the signal it died of; 0 when it exited or never ended
  bool ended = false;    // it ended before the test's deadline
  double release_seconds = -1;  // from its crash announcement to its death
  std::string output;    // its standard output and error, and its reporter's
};

// The release times measured, printed when the binary ends.
std::map<std::string, double> g_release_seconds;

class ReleasePrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("\ndescriptor limit release times:\n");
    for (const auto& [name, seconds] : g_release_seconds) std::printf("  %-34s %.3f s\n", name.c_str(), seconds);
  }
};
const auto* const kPrinter = ::testing::AddGlobalTestEnvironment(new ReleasePrinter);

// Runs |arguments| with standard output and error on one pipe; waits for the
// process and then for the pipe's end (the reporter holds it too).
DemoRun RunDemo(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
  std::vector<std::string> environment_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!environment.contains(std::string(text.substr(0, text.find('='))))) environment_text.emplace_back(text);
  }
  for (const auto& [name, value] : environment) environment_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  for (std::string& entry : environment_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  DemoRun run;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], 1);
    dup2(output[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Nothing of this test reaches the demo: its descriptors are its own.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(output[1]);
  const int process = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pid < 0 || process < 0) {
    ADD_FAILURE() << "cannot start or watch " << arguments[0];
    close(output[0]);
    return run;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  Clock::time_point announced{};
  pollfd fds[2] = {{output[0], POLLIN, 0}, {process, POLLIN, 0}};
  // The pipe may end before the process's death shows: a process closes its
  // descriptors before it is reported dead.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      run.ended = true;
      if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
      if (announced != Clock::time_point{}) {
        run.release_seconds = std::chrono::duration<double>(now - announced).count();
      }
      fds[1].fd = -1;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      char buffer[4096];
      const ssize_t n = read(fds[0].fd, buffer, sizeof buffer);
      if (n > 0) {
        run.output.append(buffer, static_cast<std::size_t>(n));
        if (announced == Clock::time_point{} && run.output.find(" crashing with ") != std::string::npos) {
          announced = now;
        }
      } else {
        fds[0].fd = -1;
      }
    }
  }
  close(output[0]);
  close(process);
  if (!run.ended) {
    ADD_FAILURE() << "the demo did not end; killed";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return run;
}

// The first little-endian u32 at |offset| of the stream |type| of the dump
// |file|; nullopt when the dump has no such stream or it is too short.
std::optional<std::uint32_t> StreamWord(const std::string& file, std::uint32_t type, std::uint32_t offset) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  std::string why;
  const auto stream = minidump::FindStream(bytes, type, &why);
  if (!stream || stream->size < offset + 4 || std::uint64_t{stream->rva} + stream->size > file.size()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  std::memcpy(&value, file.data() + stream->rva + offset, sizeof value);
  return value;
}

class DescriptorLimits : public ::testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override {
    test::CopyReporterPrograms(root_.path() / "bin");
    test::WriteFileOrFail(root_.path() / "bin" / "dying_reporter", "#!/bin/sh\nkill -KILL $$\n");
    fs::permissions(root_.path() / "bin" / "dying_reporter", fs::perms::owner_all);
    fs::copy_file(root_.path() / "bin" / "zq_crash_reporter", root_.path() / "bin" / "unexecutable_reporter");
    fs::permissions(root_.path() / "bin" / "unexecutable_reporter", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_.path() / "dumps");
    fs::create_directories(root_.path() / "config" / "ZqFd");
    // No crash server: the reporter ends soon after the dump.
    const nlohmann::json config = {
        {"zq_crash_reporter", {{"app_name", "ZqFd"}, {"crash_dump_dir", root_.Child("dumps")}}}};
    test::WriteEncryptedConfig(root_.path() / "config" / "zq_crash_reporter_config.dat", config);
  }

  std::string ReporterPath(Reporter reporter) const {
    switch (reporter) {
      case Reporter::kReal: return root_.Child("bin/zq_crash_reporter");
      case Reporter::kMissing: return root_.Child("bin/missing_reporter");
      case Reporter::kNotExecutable: return root_.Child("bin/unexecutable_reporter");
      case Reporter::kDiesAtOnce: return root_.Child("bin/dying_reporter");
    }
    return {};
  }

  // The contents of the regular dumps written.
  std::vector<std::string> RegularDumps() const {
    std::vector<std::string> dumps;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path() / "dumps")) {
      const std::string name = entry.path().filename();
      if (!name.ends_with(".dmp") || name.ends_with("_full.dmp")) continue;
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
      dumps.push_back(test::ReadFileOrEmpty(entry.path()));
    }
    return dumps;
  }

  test::ScopedTempDir root_;
};

TEST_P(DescriptorLimits, CapturedOrReleasedInTime) {
  const LimitCase& c = GetParam();
  std::vector<std::string> arguments = {"/usr/bin/prlimit", "--nofile=" + std::to_string(c.fd_limit),
                                        root_.Child("bin/zq_crash_demo"), "--crash=segv",
                                        "--wait-ms=" + std::to_string(kWaitMs),
                                        std::string("--handoff=") + c.handoff,
                                        "--reporter=" + ReporterPath(c.reporter)};
  if (c.exhaust) arguments.push_back("--exhaust-fds");
  const DemoRun run = RunDemo(arguments, {{"TMPDIR", root_.Utf8()},
                                          {"HOME", root_.Utf8()},
                                          {"XDG_CONFIG_HOME", root_.Child("config")}});
  g_release_seconds[c.name] = run.release_seconds;
  SCOPED_TRACE(run.output);
  if (c.exhaust) {
    EXPECT_NE(run.output.find("descriptors; none is left"), std::string::npos);
  }
  ASSERT_EQ(run.term_signal, SIGSEGV);
  ASSERT_GE(run.release_seconds, 0);

  const std::vector<std::string> dumps = RegularDumps();
  if (c.reporter != Reporter::kReal) {
    EXPECT_LT(run.release_seconds, kReleaseWithoutReporterSeconds);
    EXPECT_TRUE(dumps.empty());
    return;
  }
  EXPECT_LT(run.release_seconds, kCaptureSeconds);
  ASSERT_EQ(dumps.size(), 1u);
  // The dump is of this crash: the demo's pid, a SIGSEGV.
  const std::size_t at = run.output.find("zq_crash_demo: pid ");
  ASSERT_NE(at, std::string::npos);
  const auto pid = static_cast<std::uint32_t>(std::stoul(run.output.substr(at + 19)));
  EXPECT_EQ(StreamWord(dumps[0], kExceptionStream, 8), std::optional<std::uint32_t>(SIGSEGV));
  EXPECT_EQ(StreamWord(dumps[0], kMiscInfoStream, 8), std::optional<std::uint32_t>(pid));
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorLimits, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq
