#include "hang_watch_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "hang_monitor.h"
#include "process_dump_win.h"
#include "zq_crash_client.h"

namespace zq::client {
namespace {

constexpr char kHangReason[] = "hang";
// The watchdog looks at the watched threads four times per shortest
// time-out, within these bounds.
constexpr std::int64_t kShortestLookMs = 10;
constexpr std::int64_t kLongestLookMs = 250;

HangMonitor& Monitor() {
  static auto* monitor = new HangMonitor;  // never destroyed: the watchdog may outlive exit's destructors
  return *monitor;
}

// The TLS index that holds each thread's slot while it is watched (Win32
// TLS: still readable when the thread's end is announced to the TLS
// callback); TLS_OUT_OF_INDEXES until the first watch.
std::atomic<DWORD> g_slot_index{TLS_OUT_OF_INDEXES};
std::once_flag g_slot_index_once;

// The calling thread's slot, or nullptr; leaves the thread's last error as
// it was (TlsGetValue clears it).
HangMonitor::Slot* CurrentSlot() {
  const DWORD index = g_slot_index.load(std::memory_order_acquire);
  if (index == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD error = GetLastError();
  auto* slot = static_cast<HangMonitor::Slot*>(TlsGetValue(index));
  SetLastError(error);
  return slot;
}

// Milliseconds of the clock that stops while the machine sleeps.
std::int64_t UnbiasedMs() {
  ULONGLONG units = 0;  // 100 ns
  QueryUnbiasedInterruptTime(&units);
  return static_cast<std::int64_t>(units / 10000);
}

// Milliseconds of the clock that counts sleep too.
std::int64_t TickMs() { return static_cast<std::int64_t>(GetTickCount64()); }

// A hung thread as the subject of its dump: Take suspends it, reads its
// registers and lets it go on; the dump shows them as a breakpoint. The
// thread is not held during the hand-over: starting the reporter allocates,
// and a suspended thread may hold the heap's lock. A hung thread's stack
// keeps still meanwhile.
class HungThread final : public DumpSubjectSource {
 public:
  explicit HungThread(DWORD thread) : thread_(thread) {}

  bool Take(DumpSubject* subject) override {
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, thread_);
    if (thread == nullptr) return false;
    bool read = false;
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
      context_.ContextFlags = CONTEXT_FULL;
      read = GetThreadContext(thread, &context_) != 0;
      ResumeThread(thread);
    }
    CloseHandle(thread);
    if (!read) return false;
    record_.ExceptionCode = EXCEPTION_BREAKPOINT;
    record_.ExceptionAddress = reinterpret_cast<void*>(context_.Rip);
    pointers_ = {&record_, &context_};
    *subject = {thread_, &pointers_};
    return true;
  }

 private:
  DWORD thread_;
  CONTEXT context_{};
  EXCEPTION_RECORD record_{};
  EXCEPTION_POINTERS pointers_{};
};

// The watchdog thread, made at the first watch and ended by StopHangWatch.
struct Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread* thread = nullptr;
};

Watchdog& TheWatchdog() {
  static auto* watchdog = new Watchdog;
  return *watchdog;
}

void RunWatchdog() {
  Watchdog& watchdog = TheWatchdog();
  std::int64_t reporting_ms = 0;
  for (;;) {
    const std::uint32_t shortest = Monitor().ShortestTimeout();
    const std::int64_t interval =
        std::clamp<std::int64_t>(shortest == 0 ? kLongestLookMs : shortest / 4, kShortestLookMs, kLongestLookMs);
    {
      std::unique_lock lock(watchdog.mutex);
      if (watchdog.wake.wait_for(lock, std::chrono::milliseconds(interval), [&] { return watchdog.stop; })) return;
    }
    const std::int64_t now = UnbiasedMs();
    // The time spent on reports is no stop of the process.
    const auto hangs = Monitor().Look(now, TickMs(), interval + reporting_ms);
    for (const HangMonitor::Hang& hang : hangs) {
      HungThread subject(static_cast<DWORD>(hang.thread));
      RunDump(kHangReason, hang.hung_ms, subject);
    }
    reporting_ms = hangs.empty() ? 0 : UnbiasedMs() - now;
  }
}

int StartHangWatch() {
  Watchdog& watchdog = TheWatchdog();
  std::lock_guard lock(watchdog.mutex);
  if (watchdog.thread != nullptr) return ZQ_CRASH_CLIENT_OK;
  watchdog.stop = false;
  try {
    watchdog.thread = new std::thread(RunWatchdog);
  } catch (...) {
    watchdog.thread = nullptr;
    return ZQ_CRASH_CLIENT_ERROR_HANDLER;
  }
  return ZQ_CRASH_CLIENT_OK;
}

}  // namespace

void StopHangWatch() {
  Watchdog& watchdog = TheWatchdog();
  std::thread* thread = nullptr;
  {
    std::lock_guard lock(watchdog.mutex);
    thread = std::exchange(watchdog.thread, nullptr);
    watchdog.stop = true;
  }
  watchdog.wake.notify_all();
  if (thread != nullptr) {
    thread->join();
    delete thread;
  }
}

void ForgetWatchedThread() {
  if (HangMonitor::Slot* slot = CurrentSlot(); slot != nullptr) {
    TlsSetValue(g_slot_index.load(std::memory_order_acquire), nullptr);
    Monitor().Remove(slot);
  }
}

}  // namespace zq::client

extern "C" {

int zq_crash_client_watch_thread(unsigned timeout_ms) {
  using zq::client::Monitor;
  if (timeout_ms == 0) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  if (!zq::client::IsInstalled()) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  std::call_once(zq::client::g_slot_index_once, [] { zq::client::g_slot_index.store(TlsAlloc()); });
  const DWORD index = zq::client::g_slot_index.load();
  if (index == TLS_OUT_OF_INDEXES) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  zq::client::ForgetWatchedThread();
  zq::client::HangMonitor::Slot* slot = Monitor().Add(GetCurrentThreadId(), timeout_ms);
  if (slot == nullptr) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  if (const int result = zq::client::StartHangWatch(); result != ZQ_CRASH_CLIENT_OK) {
    Monitor().Remove(slot);
    return result;
  }
  TlsSetValue(index, slot);
  return ZQ_CRASH_CLIENT_OK;
}

void zq_crash_client_heartbeat(void) {
  if (zq::client::HangMonitor::Slot* slot = zq::client::CurrentSlot(); slot != nullptr) {
    zq::client::HangMonitor::Beat(slot);
  }
}

int zq_crash_client_unwatch_thread(void) {
  zq::client::ForgetWatchedThread();
  return ZQ_CRASH_CLIENT_OK;
}

}  // extern "C"
