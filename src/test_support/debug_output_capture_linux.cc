/*
 * Steers the debug output to standard output through an environment variable, lets GoogleTest
 * capture that stream and splits the text at newlines. The constructor saves the variable's old
 * value and Finish puts it back. The capturing flag makes a second Finish return nothing and lets
 * the destructor end a capture that is still open.
 */
#include "test_support/debug_output_capture.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/debug_output.h"

namespace zq::test {

struct DebugOutputCapture::State {
  bool capturing = false;
  std::optional<std::string> old_target;  // the variable's value before the capture
};

DebugOutputCapture::DebugOutputCapture() : state_(std::make_unique<State>()) {
  if (const char* old = std::getenv(platform::kDebugOutputVariable)) state_->old_target = old;
  // The messages come to standard output while the capture lasts.
  setenv(platform::kDebugOutputVariable, "stdout", 1);
  testing::internal::CaptureStdout();
  state_->capturing = true;
}

DebugOutputCapture::~DebugOutputCapture() {
  if (state_->capturing) Finish();
}

std::vector<std::string> DebugOutputCapture::Finish() {
  std::vector<std::string> messages;
  if (!state_->capturing) return messages;
  state_->capturing = false;
  const std::string output = testing::internal::GetCapturedStdout();
  // An unset variable differs from an empty one: without a saved value it is removed again.
  if (state_->old_target) {
    setenv(platform::kDebugOutputVariable, state_->old_target->c_str(), 1);
  } else {
    unsetenv(platform::kDebugOutputVariable);
  }
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    messages.push_back(output.substr(start, end - start));
  }
  return messages;
}

}  // namespace zq::test
