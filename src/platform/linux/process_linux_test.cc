// Inspection of a real child process through its pidfd.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/directories.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace zq::platform {
namespace {

// A child that holds a known buffer and sleeps until killed.
class ChildProcess {
 public:
  ChildProcess() {
    std::memset(buffer_, 0x5A, sizeof buffer_);
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Changing our copy after the fork shows which process is read.
      std::memset(buffer_, 0xC3, sizeof buffer_);
      (void)!write(ready[1], "r", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    std::memset(buffer_, 0x11, sizeof buffer_);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~ChildProcess() {
    Kill();
    if (pidfd_ >= 0) close(pidfd_);
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  NativeHandleValue handle() const { return static_cast<NativeHandleValue>(pidfd_); }
  pid_t pid() const { return pid_; }
  std::uint64_t buffer_address() const { return reinterpret_cast<std::uintptr_t>(buffer_); }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  alignas(4096) char buffer_[3 * 4096];
};

TEST(ProcessLinux, InspectsALiveChild) {
  ChildProcess child;
  ASSERT_GE(child.handle(), 0u);
  EXPECT_EQ(ProcessIdOfHandle(child.handle()), static_cast<std::uint32_t>(child.pid()));
  const auto self = GetExecutablePath();
  EXPECT_EQ(QueryExecutableFullPath(child.handle()), self.value_or("?"));
  EXPECT_EQ(QueryExecutableBaseName(child.handle()), "platform_test");

  // Created within the last minute, by the clock of the system.
  const auto created = QueryProcessCreationTime(child.handle());
  ASSERT_TRUE(created.has_value());
  const std::int64_t age_us = CurrentTimeMicrosSince1601() - static_cast<std::int64_t>(*created / 10);
  EXPECT_GE(age_us, -20000) << "clock ticks round the start time";
  EXPECT_LT(age_us, 60 * 1000000LL);

  // A forked child has our command line: arguments joined with single blanks.
  std::string expected = ReadWholeFile("/proc/self/cmdline").value_or("");
  while (!expected.empty() && expected.back() == '\0') expected.pop_back();
  std::replace(expected.begin(), expected.end(), '\0', ' ');
  EXPECT_EQ(ReadProcessCommandLine(child.handle()), expected);

  // The child's copy of the buffer, across page boundaries.
  std::string bytes(3 * 4096 - 100, '\0');
  ASSERT_TRUE(ReadProcessMemory(child.handle(), child.buffer_address() + 50, bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, std::string(bytes.size(), '\xC3'));
  char unmapped[16];
  EXPECT_FALSE(ReadProcessMemory(child.handle(), 8, unmapped, sizeof unmapped));
}

TEST(ProcessLinux, DeadProcessesAndOtherFdsGiveNothing) {
  ChildProcess child;
  const NativeHandleValue handle = child.handle();
  child.Kill();
  char byte;
  EXPECT_FALSE(ProcessIdOfHandle(handle).has_value());
  EXPECT_EQ(QueryExecutableBaseName(handle), "");
  EXPECT_FALSE(QueryProcessCreationTime(handle).has_value());
  EXPECT_EQ(ReadProcessCommandLine(handle), "");
  EXPECT_FALSE(ReadProcessMemory(handle, 0x1000, &byte, 1));

  const int not_a_pidfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(ProcessIdOfHandle(static_cast<NativeHandleValue>(not_a_pidfd)).has_value());
  EXPECT_EQ(QueryExecutableFullPath(static_cast<NativeHandleValue>(not_a_pidfd)), "");
  close(not_a_pidfd);
  EXPECT_FALSE(ProcessIdOfHandle(0x7fffffff).has_value());
  EXPECT_FALSE(ProcessIdOfHandle(~NativeHandleValue{0}).has_value());
}

// A sleeping program started as |uid| with |argument0| as its first argument.
pid_t StartSleeperAs(uid_t uid, const char* argument0) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    execl("/bin/sleep", argument0, "60", nullptr);
    _exit(127);
  }
  return pid;
}

// QueryExecutableBaseName of |target| as seen by |uid|, from a child.
std::string BaseNameSeenBy(uid_t uid, pid_t target) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t observer = fork();
  if (observer == 0) {
    close(out[0]);
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, target, 0));
    const std::string name = pidfd >= 0 ? QueryExecutableBaseName(static_cast<NativeHandleValue>(pidfd)) : "?";
    (void)!write(out[1], name.data(), name.size());
    _exit(0);
  }
  close(out[1]);
  std::string name;
  char buffer[256];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    name.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  waitpid(observer, nullptr, 0);
  return name;
}

// Another user's process hides its executable link: its first argument
// names it, else its comm.
TEST(ProcessLinux, ProcessWhoseExecutableIsHiddenIsNamedByWhatCanBeRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: two other users";
  constexpr uid_t kTargetUser = 65534, kObserverUser = 65533;
  struct Case {
    const char* argument0;
    const char* name;
  };
  for (const Case c : {Case{"renamed-sleeper", "renamed-sleeper"}, Case{"/some/folder/renamed", "renamed"},
                       Case{"", "sleep"}}) {
    const pid_t target = StartSleeperAs(kTargetUser, c.argument0);
    ASSERT_GT(target, 0);
    // Started once its command line is the new program's.
    for (int i = 0; i < 500; ++i) {
      const std::string comm = ReadWholeFile("/proc/" + std::to_string(target) + "/comm").value_or("");
      if (comm == "sleep\n") break;
      usleep(2000);
    }
    EXPECT_EQ(BaseNameSeenBy(kObserverUser, target), c.name) << c.argument0;
    EXPECT_EQ(BaseNameSeenBy(kTargetUser, target), "sleep") << "its own user reads the link";
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
  }
}

}  // namespace
}  // namespace zq::platform
