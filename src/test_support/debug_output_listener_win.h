// Collects the OutputDebugStringA messages of every process in the session,
// as a debug-output viewer does (the "DBWIN_BUFFER" section protocol).
#ifndef ZQ_TEST_SUPPORT_DEBUG_OUTPUT_LISTENER_WIN_H_
#define ZQ_TEST_SUPPORT_DEBUG_OUTPUT_LISTENER_WIN_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::test {

class DebugOutputListener final {
 public:
  struct Message {
    std::uint32_t process_id;
    std::string text;
  };

  // Starts listening; check listening() (only one listener per session).
  DebugOutputListener();
  ~DebugOutputListener();
  DebugOutputListener(const DebugOutputListener&) = delete;
  DebugOutputListener& operator=(const DebugOutputListener&) = delete;

  bool listening() const { return listening_; }
  // The messages received so far, in order.
  std::vector<Message> Messages();

 private:
  void Run();

  HANDLE buffer_ready_ = nullptr;
  HANDLE data_ready_ = nullptr;
  HANDLE section_ = nullptr;
  const char* view_ = nullptr;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Message> messages_;
  std::thread thread_;
};

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_DEBUG_OUTPUT_LISTENER_WIN_H_
