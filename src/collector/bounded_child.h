// Runs a helper program on untrusted input as a child with limits: time,
// address space, CPU, no core file, no file it may write, a lower priority
// (nice 10), and a bounded amount of its standard output kept.
#ifndef ZQ_COLLECTOR_BOUNDED_CHILD_H_
#define ZQ_COLLECTOR_BOUNDED_CHILD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq::collector {

struct ChildLimits {
  unsigned timeout_ms = 30000;                    // wall time before SIGKILL
  std::uint64_t max_memory_bytes = 2ull << 30;    // RLIMIT_AS
  std::size_t max_output_bytes = 32u << 20;       // more is read and dropped
  // The end of its standard error kept in ChildResult::error_output, at
  // most this many bytes; 0: standard error goes to /dev/null.
  std::size_t max_error_bytes = 0;
  // When set and true, the child is killed as at the time-out.
  const std::atomic<bool>* cancel = nullptr;
};

struct ChildResult {
  bool started = false;        // false: fork or exec failed (see |error|)
  bool timed_out = false;      // killed at the time-out
  bool output_truncated = false;
  int exit_code = -1;          // when it exited
  int signal = 0;              // when a signal ended it
  std::string output;          // its standard output, at most max_output_bytes
  std::string error_output;    // the end of its standard error, at most max_error_bytes
  std::string error;           // why it did not start
};

// The most descriptors RunBoundedChild hands to a child.
inline constexpr std::size_t kMaxChildDescriptors = 8;

// Runs |argv| (argv[0] is the program's path, not searched on PATH) with
// standard input on /dev/null, standard error kept as |limits| says, and no
// other descriptor of this process than |descriptors| (at most
// kMaxChildDescriptors), which it receives as descriptors 3, 4, ... in their order (so that |argv| can
// name them "/proc/self/fd/3" ...), and waits for it within |limits|. Safe
// to call from any thread of a multi-threaded process.
ChildResult RunBoundedChild(const std::vector<std::string>& argv, const ChildLimits& limits,
                            const std::vector<int>& descriptors = {});

// A one-line account of |result| ("exit code 1", "killed by signal 9",
// "timed out after 30 s", "could not start: ..."), followed by the last line
// its standard error kept ("exit code 1: <line>"); empty for exit code 0.
std::string DescribeChildFailure(const ChildResult& result, const ChildLimits& limits);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_BOUNDED_CHILD_H_
