#include "test_support/debug_output_capture.h"

#include <gtest/gtest.h>

namespace zq::test {

struct DebugOutputCapture::State {
  bool capturing = false;
};

DebugOutputCapture::DebugOutputCapture() : state_(std::make_unique<State>()) {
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
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    messages.push_back(output.substr(start, end - start));
  }
  return messages;
}

}  // namespace zq::test
