// Collects what this process sends to the system debug output (the
// reporter's PrintMessage) while the capture lasts.
#ifndef ZQ_TEST_SUPPORT_DEBUG_OUTPUT_CAPTURE_H_
#define ZQ_TEST_SUPPORT_DEBUG_OUTPUT_CAPTURE_H_

#include <memory>
#include <string>
#include <vector>

namespace zq::test {

// Linux: standard output is captured, one message a line. Windows: a
// debug-output listener keeps this process's messages (one capture per
// session at a time).
class DebugOutputCapture final {
 public:
  // Starts capturing.
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // Ends the capture and returns every message written since the start, in
  // order. Fails the test when the capture could not start.
  std::vector<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when |messages| holds |message| as one whole message.
bool HasMessage(const std::vector<std::string>& messages, const std::string& message);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_DEBUG_OUTPUT_CAPTURE_H_
