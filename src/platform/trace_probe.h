// Whether this process may trace a process of its own user here, as the
// reporter must trace a crashed application: the system's restrictions and
// one real attempt on a child of its own.
#ifndef ZQ_PLATFORM_TRACE_PROBE_H_
#define ZQ_PLATFORM_TRACE_PROBE_H_

#include <string>
#include <vector>

namespace zq::platform {

struct TraceProbe {
  bool can_trace = false;  // the attempt succeeded: attach and read memory
  std::string attempt;     // what the attempt met: "allowed", "ptrace: Operation not permitted", ...
  int yama_scope = -1;     // Linux: /proc/sys/kernel/yama/ptrace_scope; -1: no Yama
  int seccomp_mode = -1;   // Linux: the Seccomp line of /proc/self/status; -1: unknown
  std::vector<std::string> environment_hints;  // "container (/.dockerenv)", "snap", "flatpak", ...
};

// Linux: reads the Yama mode, this process's seccomp mode and hints of a
// container or sandbox, then starts a child that waits, attaches to it with
// ptrace (PTRACE_SEIZE), reads a word of it with process_vm_readv, and
// kills it. Windows: the reporter reads the crashed process through the
// handle the hand-off gives; can_trace is true.
TraceProbe ProbeTracing();

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_TRACE_PROBE_H_
