/*
 * Finds out whether this process may trace a child by trying it: it forks a child that just
 * sleeps, seizes it with ptrace, reads one word from its memory, then kills and reaps it. The
 * result also carries the Yama scope, the seccomp mode and signs of a container or package
 * sandbox, gathered before the fork.
 */
#include "platform/trace_probe.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

namespace zq::platform {
namespace {

constexpr ReadLimits kSmallFile{64 << 10, true};

// The number after |key| in the text of |path|; -1 when absent.
int NumberAfter(const std::string& path, const std::string& key) {
  const std::optional<std::string> text = ReadWholeFile(path, nullptr, kSmallFile);
  if (!text) return -1;
  // The newline put in front lets a key match on the first line as well, and at line starts only.
  // A key with no number after it gives 0, not -1.
  const std::string padded = "\n" + *text;
  const std::size_t at = padded.find("\n" + key);
  if (at == std::string::npos) return -1;
  return static_cast<int>(std::strtol(padded.c_str() + at + 1 + key.size(), nullptr, 10));
}

std::vector<std::string> EnvironmentHints() {
  std::vector<std::string> hints;
  if (PathExists("/.dockerenv")) hints.push_back("container (/.dockerenv)");
  if (PathExists("/run/.containerenv")) hints.push_back("container (/run/.containerenv)");
  if (const char* container = std::getenv("container"); container != nullptr && *container != '\0')
    hints.push_back(std::string("container (") + container + ")");
  const std::string cgroup = ReadWholeFile("/proc/1/cgroup", nullptr, kSmallFile).value_or("");
  for (const char* word : {"docker", "kubepods", "containerd", "lxc"}) {
    if (cgroup.find(word) != std::string::npos) {
      hints.push_back(std::string("container (cgroup ") + word + ")");
      // One cgroup hint is enough: a path holding both "docker" and "kubepods" is reported as
      // docker, the earlier word in the list.
      break;
    }
  }
  if (std::getenv("SNAP_NAME") != nullptr) hints.push_back("snap");
  if (std::getenv("FLATPAK_ID") != nullptr || PathExists("/.flatpak-info")) hints.push_back("flatpak");
  return hints;
}

// A word the child keeps, read back through process_vm_readv.
volatile std::uint64_t g_probe_word = 0x7a71747261636521ULL;

// Attaches to |child| and reads its word; "allowed", or what refused.
std::string TryToTrace(pid_t child) {
  // PTRACE_SEIZE attaches without stopping the child, so there is no stop to wait for before the
  // read.
  if (ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0) return std::string("ptrace: ") + std::strerror(errno);
  std::uint64_t word = 0;
  iovec local{&word, sizeof word};
  // A forked child has the same address layout, so the word's address here is valid there too.
  iovec remote{const_cast<std::uint64_t*>(&g_probe_word), sizeof word};
  if (process_vm_readv(child, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof word))
    return std::string("process_vm_readv: ") + std::strerror(errno);
  return word == g_probe_word ? "allowed" : "process_vm_readv: read other bytes";
}

}  // namespace

TraceProbe ProbeTracing() {
  TraceProbe probe;
  probe.yama_scope = NumberAfter("/proc/sys/kernel/yama/ptrace_scope", "");
  probe.seccomp_mode = NumberAfter("/proc/self/status", "Seccomp:");
  probe.environment_hints = EnvironmentHints();
  const pid_t child = fork();
  if (child < 0) {
    probe.attempt = std::string("no child to try on: ") + std::strerror(errno);
    return probe;
  }
  if (child == 0) {
    // Should the parent thread end before it reaches the kill below, the kernel ends the child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // pause returns after a handled signal; the loop keeps the child from running on into the
    // caller's code.
    for (;;) pause();
  }
  probe.attempt = TryToTrace(child);
  probe.can_trace = probe.attempt == "allowed";
  kill(child, SIGKILL);
  int status = 0;
  // A wait cut short by a signal is repeated, so that the killed child does not remain as a
  // zombie.
  while (waitpid(child, &status, __WALL) < 0 && errno == EINTR) {
  }
  return probe;
}

}  // namespace zq::platform
