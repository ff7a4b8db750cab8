// The crash log with real processes: other processes of the application
// found by name, and concurrent reporters appending to one file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "config/json_reader.h"
#include "crashreport/crash_log.h"
#include "platform/process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Starts a copy of the shell named |name| that sleeps, with |argument| last
// on its command line.
pid_t StartNamedProcess(const test::ScopedTempDir& dir, const std::string& name,
                        const std::string& argument) {
  const auto path = dir.path() / name;
  // One copy per name: rewriting a running executable fails.
  std::error_code error;
  std::filesystem::copy_file("/bin/sh", path, std::filesystem::copy_options::skip_existing, error);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its sleeping child dies with it
    // The trailing "exit" keeps a shell that replaces itself with its last command from turning
    // into "sleep", which would change the name and command line under test. With -c, the argument
    // after the script only becomes $0, so it shows on the command line without any effect.
    execl(path.c_str(), name.c_str(), "-c", "sleep 60; exit", argument.c_str(), nullptr);
    // Reached only when exec fails; _exit leaves without running the exit handlers and flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  return pid;
}

TEST(CrashLogLinux, FindsOtherProcessesOfTheApplication) {
  test::ScopedTempDir dir;
  // The process id in the name keeps processes of another test run from matching.
  const std::string app = "ZqLogApp" + std::to_string(getpid());
  const pid_t crashed = StartNamedProcess(dir, app, "--type=renderer");
  const pid_t sibling = StartNamedProcess(dir, app, "--type=gpu-process");
  const pid_t stranger = StartNamedProcess(dir, app + "X", "--x");
  usleep(200000);  // let them exec

  const auto processes = platform::ListProcesses();
  ASSERT_TRUE(processes.has_value());
  // The list also holds the crashed process itself, which is left out by its id, and the stranger,
  // whose extra "X" shows that names must match whole and not just at the start.
  const auto record = BuildCrashLogRecord(static_cast<std::uint32_t>(crashed),
                                          platform::OpenProcessForQuery(crashed).get(), "", 1,
                                          &*processes, app);
  // A negative id signals the whole process group that each child made for itself. This comes
  // before the checks on the record, which may leave the test early; the command lines are already
  // copied into it.
  for (pid_t pid : {crashed, sibling, stranger}) kill(-pid, SIGKILL);
  for (pid_t pid : {crashed, sibling, stranger}) waitpid(pid, nullptr, 0);

  ASSERT_TRUE(record["other_process"].is_array()) << record.dump();
  ASSERT_EQ(record["other_process"].size(), 1u) << record.dump();
  EXPECT_EQ(record["other_process"][0]["pid"], sibling);
  // Arguments are joined by single spaces without quotes, so the script "sleep 60; exit" appears
  // bare.
  EXPECT_EQ(record["other_process"][0]["command_line"],
            app + " -c sleep 60; exit --type=gpu-process");
  EXPECT_EQ(record["crash_process"]["command_line"], app + " -c sleep 60; exit --type=renderer");
}

TEST(CrashLogLinux, ConcurrentReportersKeepEveryRecordWhole) {
  test::ScopedTempDir dir;
  std::string existing;
  // 90 old lines and 20 new ones make 110, ten over the limit of 100. The first ten appends just
  // fill the file; each later one rewrites it without its oldest line, so both ways of writing are
  // run under contention.
  for (int i = 0; i < 90; ++i) existing += R"({"old":)" + std::to_string(i) + "}\n";
  test::WriteFileOrFail(dir.path() / "crash_log.txt", existing);
  const CrashLogFile file(dir.Child("crash_log.txt"));

  constexpr int kReporters = 20;
  std::vector<pid_t> children;
  for (int r = 0; r < kReporters; ++r) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The padding makes each record over 2000 bytes long, so that a torn or interleaved write
      // would show as a line that does not parse.
      const std::string record = R"({"reporter":)" + std::to_string(r) + R"(,"pad":")" +
                                 std::string(2000, 'x') + "\"}";
      // The exit status is the only way the child reports to the parent whether its append
      // succeeded.
      _exit(file.Append(record) ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All writers must have ended before the file is read, or the count below would depend on
  // timing.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const auto tail = file.ReadTail(kCrashLogMaxLines);
  ASSERT_TRUE(tail.has_value());
  const std::vector<std::string>* lines = &tail->lines;
  ASSERT_EQ(lines->size(), 100u);
  std::set<int> reporters;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const auto json = ParseLenientJson((*lines)[i]);
    ASSERT_TRUE(json && json->is_object()) << "line " << i << " is not whole: " << (*lines)[i];
    if (i < 80) {
      EXPECT_EQ((*json)["old"], static_cast<int>(i) + 10) << "the oldest ten went first";
    }
    // A set counts distinct reporters, so a record written twice cannot hide a lost one.
    if (json->contains("reporter")) reporters.insert((*json)["reporter"].get<int>());
  }
  EXPECT_EQ(reporters.size(), static_cast<std::size_t>(kReporters)) << "every new record is there";
}

}  // namespace
}  // namespace zq
