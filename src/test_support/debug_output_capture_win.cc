#include "test_support/debug_output_capture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "test_support/debug_output_listener_win.h"

namespace zq::test {
namespace {

constexpr char kEndMarker[] = "zq-debug-output-capture-end";

}  // namespace

struct DebugOutputCapture::State {
  DebugOutputListener listener;
  bool finished = false;
};

DebugOutputCapture::DebugOutputCapture() : state_(std::make_unique<State>()) {}

DebugOutputCapture::~DebugOutputCapture() = default;

std::vector<std::string> DebugOutputCapture::Finish() {
  std::vector<std::string> messages;
  if (state_->finished) return messages;
  state_->finished = true;
  if (!state_->listener.listening()) {
    ADD_FAILURE() << "no debug-output listener";
    return messages;
  }
  // A writer waits until the listener has taken the previous message, so
  // once the marker is written every earlier message has been collected.
  OutputDebugStringA(kEndMarker);
  for (const auto& message : state_->listener.Messages()) {
    if (message.process_id == GetCurrentProcessId() && message.text != kEndMarker) {
      messages.push_back(message.text);
    }
  }
  return messages;
}

}  // namespace zq::test
