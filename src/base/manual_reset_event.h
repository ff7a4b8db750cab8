// A manual-reset event between threads of one process, as Windows' event
// object behaves, built on the standard library.
#ifndef ZQ_BASE_MANUAL_RESET_EVENT_H_
#define ZQ_BASE_MANUAL_RESET_EVENT_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zq {

// Closed when constructed. Open() corresponds to creating the event handle,
// Close() to closing it: a closed event ignores Set and Reset, and waiting on
// it returns false at once. Every operation may be called from any thread;
// the object itself must outlive every caller.
class ManualResetEvent final {
 public:
  ManualResetEvent() = default;
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  // Opens the event, not signalled.
  void Open();
  // Closes the event; a wait in progress returns false.
  void Close();
  bool is_open() const;

  // Signals the event: every wait returns true until Reset.
  void Set();
  void Reset();
  // Waits until the event is signalled (true) or |timeout_ms| milliseconds
  // have passed or the event is closed (false). Returns at once when the
  // event is already signalled, however long ago Set was called.
  bool Wait(std::uint32_t timeout_ms);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool signalled_ = false;
};

}  // namespace zq

#endif  // ZQ_BASE_MANUAL_RESET_EVENT_H_
