// The watched threads and when one of them hangs, apart from clocks,
// threads and signals: the watched thread counts its check-ins, and the
// watchdog looks at the counts now and then.
#ifndef ZQ_CLIENT_HANG_MONITOR_H_
#define ZQ_CLIENT_HANG_MONITOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zq::client {

class HangMonitor final {
 public:
  static constexpr std::size_t kCapacity = 64;
  // An interval in which the boot clock ran this much more than the
  // monotonic one had the machine asleep.
  static constexpr std::int64_t kSleepSlackMs = 200;
  // An interval this much longer than the watchdog asked for had the
  // process stopped (SIGSTOP, a debugger) or starved.
  static constexpr std::int64_t kStallSlackMs = 1000;

  struct Slot {
    // Check-ins so far; written only by the watched thread.
    std::atomic<std::uint64_t> beats{0};
    // The rest changes under the monitor's lock.
    bool used = false;
    std::uint32_t timeout_ms = 0;
    std::uint64_t thread = 0;  // the platform's thread id
    // The watchdog's view: the count last seen and since when.
    bool fresh = true;
    std::uint64_t seen = 0;
    std::int64_t since_ms = 0;
    bool reported = false;
  };

  // A watched thread that has not checked in for its time-out.
  struct Hang {
    std::uint64_t thread;
    std::int64_t hung_ms;
  };

  HangMonitor() = default;
  HangMonitor(const HangMonitor&) = delete;
  HangMonitor& operator=(const HangMonitor&) = delete;

  // Watches |thread| with |timeout_ms| (at least 1); the slot that its
  // check-ins count in, or nullptr when kCapacity threads are watched.
  Slot* Add(std::uint64_t thread, std::uint32_t timeout_ms);
  // Stops watching the thread of |slot|.
  void Remove(Slot* slot);

  // A check-in of the slot's thread: one relaxed load and store, no lock,
  // no system call.
  static void Beat(Slot* slot) {
    slot->beats.store(slot->beats.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // One look at every slot at |monotonic_ms| (a clock that stops while the
  // machine sleeps) and |boottime_ms| (one that does not), |expected_ms|
  // after the previous look. Returns the threads that have not checked in
  // for their time-out, each once per hang: a thread is reported again only
  // after it checked in. When the interval since the previous look held a
  // sleep of the machine (the boot clock ran ahead) or a stop of the process
  // (the interval ran long), every thread's count starts again instead.
  std::vector<Hang> Look(std::int64_t monotonic_ms, std::int64_t boottime_ms, std::int64_t expected_ms);

  // The shortest time-out of the watched threads; 0 when none is watched.
  std::uint32_t ShortestTimeout();

 private:
  std::mutex mutex_;
  Slot slots_[kCapacity];
  bool looked_ = false;
  std::int64_t last_monotonic_ms_ = 0;
  std::int64_t last_boottime_ms_ = 0;
};

}  // namespace zq::client

#endif  // ZQ_CLIENT_HANG_MONITOR_H_
