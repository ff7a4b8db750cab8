/*
 * Decides which watched threads hang by comparing each slot's check-in count with the one seen at
 * the previous look. Add and Remove hand out and free slots under the lock, while check-ins touch
 * only the atomic count. Look restarts a slot's timing when its count moved or the interval cannot
 * be trusted.
 */
#include "hang_monitor.h"

#include <algorithm>

namespace zq::client {

HangMonitor::Slot* HangMonitor::Add(std::uint64_t thread, std::uint32_t timeout_ms) {
  std::lock_guard lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.used) continue;
    slot.beats.store(0, std::memory_order_relaxed);
    slot.timeout_ms = std::max<std::uint32_t>(timeout_ms, 1);
    slot.thread = thread;
    // Has the next Look start the timing, since no clock is read here.
    slot.fresh = true;
    slot.reported = false;
    slot.used = true;
    return &slot;
  }
  return nullptr;
}

void HangMonitor::Remove(Slot* slot) {
  std::lock_guard lock(mutex_);
  slot->used = false;
}

std::vector<HangMonitor::Hang> HangMonitor::Look(std::int64_t monotonic_ms, std::int64_t boottime_ms,
                                                 std::int64_t expected_ms) {
  std::lock_guard lock(mutex_);
  const std::int64_t monotonic_delta = monotonic_ms - last_monotonic_ms_;
  const std::int64_t boottime_delta = boottime_ms - last_boottime_ms_;
  // With 500 ms expected, a boot clock 5000 ms on and a monotonic one 500 ms on differ by 4500,
  // above 200: a restart.
  const bool restart = looked_ && (boottime_delta - monotonic_delta > kSleepSlackMs ||
                                   monotonic_delta > expected_ms + kStallSlackMs);
  looked_ = true;
  last_monotonic_ms_ = monotonic_ms;
  last_boottime_ms_ = boottime_ms;
  std::vector<Hang> hangs;
  for (Slot& slot : slots_) {
    if (!slot.used) continue;
    const std::uint64_t beats = slot.beats.load(std::memory_order_relaxed);
    if (slot.fresh || beats != slot.seen || restart) {
      // A restart alone keeps the mark, so a hang already reported is not reported again after a
      // sleep.
      if (slot.fresh || beats != slot.seen) slot.reported = false;
      slot.fresh = false;
      slot.seen = beats;
      slot.since_ms = monotonic_ms;
      continue;
    }
    const std::int64_t hung_ms = monotonic_ms - slot.since_ms;
    if (!slot.reported && hung_ms >= slot.timeout_ms) {
      slot.reported = true;
      hangs.push_back({slot.thread, hung_ms});
    }
  }
  return hangs;
}

std::uint32_t HangMonitor::ShortestTimeout() {
  std::lock_guard lock(mutex_);
  std::uint32_t shortest = 0;
  for (const Slot& slot : slots_) {
    if (slot.used && (shortest == 0 || slot.timeout_ms < shortest)) shortest = slot.timeout_ms;
  }
  return shortest;
}

}  // namespace zq::client
