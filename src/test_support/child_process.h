// Runs a program as a child process for tests, with a chosen argument 0, extra
// environment variables and inherited handles, and collects its output.
#ifndef ZQ_TEST_SUPPORT_CHILD_PROCESS_H_
#define ZQ_TEST_SUPPORT_CHILD_PROCESS_H_

#include <map>
#include <string>
#include <vector>

#include "platform/platform_native.h"

namespace zq::test {

struct ChildProcessOptions {
  std::string program;                // path of the executable
  std::vector<std::string> arguments; // the whole argument vector, argument 0 first
  std::map<std::string, std::string> environment;  // added to (or replacing) ours
  std::vector<std::string> unset_environment;      // removed from ours
  // Handles (Linux: fds) that the child inherits under the same value.
  std::vector<NativeHandleValue> inherited_handles;
  int timeout_ms = 60000;
};

struct ChildProcessResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;          // valid when the child exited normally
  int term_signal = 0;         // Linux: the signal that ended the child, if one did
  std::string standard_output;
  std::string standard_error;
};

// Starts the child, waits for it (killing it after the time-out) and returns
// what it printed. On Windows the command line is built from |arguments|
// with the C run-time's quoting rules.
ChildProcessResult RunChildProcess(const ChildProcessOptions& options);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_CHILD_PROCESS_H_
