/*
 * Starts a program with fork and exec, reads what it writes through pipes and records how it
 * ended. RunBoundedChild prepares the argument pointers and descriptors before the fork, because
 * ExecChild must not allocate after it. The parent then polls the pipes until they close and reaps
 * the child in a second loop; both loops obey the same deadline and cancel flag.
 * DescribeChildFailure later turns the filled ChildResult into one line of text.
 */
#include "collector/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace zq::collector {
namespace {

// Only async-signal-safe calls: the parent may have other threads.
[[noreturn]] void ExecChild(char* const* argv, int output, int error_output, int null_fd, const int* descriptors,
                            std::size_t count, const ChildLimits& limits) {
  dup2(null_fd, STDIN_FILENO);
  dup2(output, STDOUT_FILENO);
  dup2(error_output, STDERR_FILENO);
  // Moved above their places first: one may sit where another goes.
  const int first = STDERR_FILENO + 1;
  int moved[kMaxChildDescriptors];
  // F_DUPFD picks a free number at or above the one given, so with two descriptors the copies land
  // at 5 or higher, clear of the targets 3 and 4. A failed copy is negative and ends the child in
  // the next loop.
  for (std::size_t i = 0; i < count; ++i) moved[i] = fcntl(descriptors[i], F_DUPFD, first + static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) {
    if (moved[i] < 0 || dup2(moved[i], first + static_cast<int>(i)) < 0) _exit(127);
  }
  // Closes everything above the handed descriptors, including the temporary copies and whatever
  // other threads had open at the fork.
  syscall(SYS_close_range, static_cast<unsigned>(first + static_cast<int>(count)), ~0u, 0u);
  const rlimit memory{limits.max_memory_bytes, limits.max_memory_bytes};
  setrlimit(RLIMIT_AS, &memory);
  // Whole seconds plus one, so a short time-out never gives a limit of zero: 500 ms gives 1 s,
  // 30000 ms gives 31 s.
  const rlim_t cpu_seconds = limits.timeout_ms / 1000 + 1;
  const rlimit cpu{cpu_seconds, cpu_seconds};
  setrlimit(RLIMIT_CPU, &cpu);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // Background work: the collector's answers come first.
  setpriority(PRIO_PROCESS, 0, 10);
  // A size limit of zero stops regular files from growing; pipes are not subject to it, so the
  // child's output still gets through.
  setrlimit(RLIMIT_FSIZE, &none);
  // The signal mask survives both fork and exec, so without this the program would start with
  // whatever the calling thread had blocked.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  execv(argv[0], argv);
  // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
  // the parent; the parent reads 127 as "did not start".
  _exit(127);
}

// The last line of |text| that holds more than blanks, at most
// kMaxLastLineBytes of it.
std::string LastLine(std::string_view text) {
  constexpr std::size_t kMaxLastLineBytes = 512;
  const auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // With trailing blanks already gone, the last newline is the one before the wanted line:
  // "a\nb\n\n" has become "a\nb" and gives "b".
  const std::size_t start = text.find_last_of('\n');
  if (start != std::string_view::npos) text.remove_prefix(start + 1);
  return std::string(text.substr(0, kMaxLastLineBytes));
}

}  // namespace

ChildResult RunBoundedChild(const std::vector<std::string>& argv, const ChildLimits& limits,
                            const std::vector<int>& descriptors) {
  ChildResult result;
  if (argv.empty() || descriptors.size() > kMaxChildDescriptors) {
    result.error = argv.empty() ? "no program" : "too many descriptors for the child";
    return result;
  }
  // These point into |argv|'s own strings, which the caller keeps alive for the whole call. execv
  // needs the closing null pointer.
  std::vector<char*> pointers;
  for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);

  // The read ends of standard output and of standard error (-1: none), and
  // the write ends the child gets.
  int reads[2] = {-1, -1};
  int writes[2] = {-1, -1};
  // Resets each descriptor to -1 after closing it, so it can run on any exit path and never closes
  // a number twice.
  const auto close_all = [&] {
    for (int* fd : {&reads[0], &reads[1], &writes[0], &writes[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  };
  for (int i = 0; i < (limits.max_error_bytes > 0 ? 2 : 1); ++i) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the ends out of programs that other threads start meanwhile; a stray write
    // end there would hold back the end of file. The copies dup2 makes in the child do not carry
    // the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      result.error = std::string("pipe: ") + std::strerror(errno);
      close_all();
      return result;
    }
    reads[i] = pipe_fds[0];
    writes[i] = pipe_fds[1];
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    result.error = std::string("/dev/null: ") + std::strerror(errno);
    close_all();
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    ExecChild(pointers.data(), writes[0], writes[1] >= 0 ? writes[1] : null_fd, null_fd, descriptors.data(),
              descriptors.size(), limits);
  }
  // The parent must give up its write ends, or read would never report the end of file once the
  // child has closed its own.
  for (int& fd : writes) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  close(null_fd);
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    close_all();
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeout_ms);
  char buffer[65536];
  // Until the child closes both (poll skips a closed one's -1).
  while (reads[0] >= 0 || reads[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (limits.cancel != nullptr && *limits.cancel)) {
      result.timed_out = true;
      break;
    }
    pollfd readable[2] = {{reads[0], POLLIN, 0}, {reads[1], POLLIN, 0}};
    // Waits at most 100 ms at a time, so that a cancel flag set meanwhile is noticed soon.
    const int ready = poll(readable, 2, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // time-out: the loop's check ends it
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up must also lead to a read, whose 0 closes this
      // end.
      if (reads[i] < 0 || readable[i].revents == 0) continue;
      const ssize_t got = read(reads[i], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(reads[i]);
        reads[i] = -1;
        continue;
      }
      if (i == 1) {  // standard error: its end, where a refusal's reason is
        result.error_output.append(buffer, static_cast<std::size_t>(got));
        if (result.error_output.size() > limits.max_error_bytes) {
          // Drops the oldest bytes, so the buffer exceeds its limit by at most one read before it
          // is cut back.
          result.error_output.erase(0, result.error_output.size() - limits.max_error_bytes);
        }
        continue;
      }
      // Cannot wrap below zero, as the output never grows past its limit. With 10 bytes of room
      // and 64 read, 10 are kept and the rest dropped; reading on keeps the child from blocking on
      // a full pipe.
      const std::size_t room = limits.max_output_bytes - result.output.size();
      if (static_cast<std::size_t>(got) > room) result.output_truncated = true;
      result.output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
  }
  close_all();
  // A child that closed its outputs is still held to the time-out.
  int status = 0;
  // Polls without blocking until the child ends or time runs out. Setting timed_out makes the next
  // round kill it and wait for good; the pid stays reserved until waitpid reaps it.
  for (;;) {
    if (result.timed_out) kill(pid, SIGKILL);
    const pid_t done = waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline || (limits.cancel != nullptr && *limits.cancel)) {
        result.timed_out = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // A program that itself exits with 127 and prints nothing counts as not started too.
  result.started = !(result.exit_code == 127 && result.output.empty());
  if (!result.started) result.error = "cannot run " + argv[0];
  return result;
}

std::string DescribeChildFailure(const ChildResult& result, const ChildLimits& limits) {
  std::string failure;
  if (!result.started) return "could not start: " + result.error;
  // Checked before the signal, since a timed-out child was normally ended by SIGKILL and would
  // otherwise read as "killed by signal 9".
  if (result.timed_out) {
    char text[48];
    std::snprintf(text, sizeof text, "timed out after %.1f s", limits.timeout_ms / 1000.0);
    failure = text;
  } else if (result.signal == SIGXCPU) {
    failure = "used more CPU time than allowed";
  } else if (result.signal != 0) {
    failure = "killed by signal " + std::to_string(result.signal);
  } else if (result.exit_code != 0) {
    failure = "exit code " + std::to_string(result.exit_code);
  } else {
    return {};
  }
  const std::string said = LastLine(result.error_output);
  return said.empty() ? failure : failure + ": " + said;
}

}  // namespace zq::collector
