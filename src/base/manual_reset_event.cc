/*
 * Keeps two flags under one mutex and wakes waiters through a condition variable when Set or Close
 * changes them.
 */
#include "base/manual_reset_event.h"

#include <chrono>

namespace zq {

void ManualResetEvent::Open() {
  const std::lock_guard lock(mutex_);
  open_ = true;
  signalled_ = false;
}

void ManualResetEvent::Close() {
  {
    const std::lock_guard lock(mutex_);
    open_ = false;
    signalled_ = false;
  }
  changed_.notify_all();
}

bool ManualResetEvent::is_open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

void ManualResetEvent::Set() {
  {
    const std::lock_guard lock(mutex_);
    if (!open_) return;
    signalled_ = true;
  }
  // Notifies after the lock is released, so a woken thread need not block on it again.
  changed_.notify_all();
}

void ManualResetEvent::Reset() {
  const std::lock_guard lock(mutex_);
  if (open_) signalled_ = false;
}

bool ManualResetEvent::Wait(std::uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wakeups and skips the wait when the event is already signalled
  // or closed.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [this] { return signalled_ || !open_; });
  return open_ && signalled_;
}

}  // namespace zq
