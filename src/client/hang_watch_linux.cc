#include "hang_watch_linux.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "hang_monitor.h"
#include "process_dump_linux.h"
#include "zq_crash_client.h"

namespace zq::client {
namespace {

constexpr char kHangReason[] = "hang";
// How long the watchdog waits for the hung thread to take the signal.
constexpr std::int64_t kCaptureWaitMs = 2000;
// The watchdog looks at the watched threads four times per shortest
// time-out, within these bounds.
constexpr std::int64_t kShortestLookMs = 10;
constexpr std::int64_t kLongestLookMs = 250;

// The signal that has a hung thread show its registers: real-time, so that
// it is queued and never merges with the application's signals.
int HangSignal() { return SIGRTMAX - 3; }

HangMonitor& Monitor() {
  static auto* monitor = new HangMonitor;  // never destroyed: the watchdog may outlive exit's destructors
  return *monitor;
}

// The calling thread's slot while it is watched.
thread_local HangMonitor::Slot* t_slot = nullptr;

std::int64_t ClockMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void FutexWait(std::atomic<int>* word, int value, long ms) {
  const timespec span{ms / 1000, (ms % 1000) * 1000000};
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, &span, nullptr, 0);
}

void FutexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// The capture of one hung thread's registers, between the watchdog and the
// hung thread's signal handler.
enum CaptureState : int { kIdle, kRequested, kCapturing, kCaptured, kDone, kAbandoned };
struct HangCapture {
  std::atomic<long> thread{0};
  std::atomic<int> state{kIdle};
  std::uint32_t hold_ms = 0;  // set before the request
  siginfo_t* info = nullptr;  // set by the handler before kCaptured
  void* context = nullptr;
};
HangCapture g_capture;

// The hang signal's handler: when the watchdog asks for this thread, it
// publishes the signal's context and stays in this frame, which keeps the
// context alive, until the dump has been handed over (the hold limit at
// most). Async-signal-safe.
void HandleHangSignal(int, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  int expected = kRequested;
  if (g_capture.thread.load(std::memory_order_acquire) == syscall(SYS_gettid) &&
      g_capture.state.compare_exchange_strong(expected, kCapturing, std::memory_order_acq_rel)) {
    g_capture.info = info;
    g_capture.context = context;
    g_capture.state.store(kCaptured, std::memory_order_release);
    FutexWake(&g_capture.state);
    const long hold = g_capture.hold_ms;
    for (long waited = 0; g_capture.state.load(std::memory_order_acquire) == kCaptured && waited < hold;
         waited += 100) {
      FutexWait(&g_capture.state, kCaptured, 100);
    }
  }
  errno = saved_errno;
}

// A hung thread as the subject of its dump: Take signals it and waits for
// its context; Release lets it go on.
class HungThread final : public DumpSubjectSource {
 public:
  // The dump shows the hang as a SIGTRAP, as other dumps without a crash.
  explicit HungThread(long thread) : thread_(thread) {
    info_.si_signo = SIGTRAP;
    info_.si_code = SI_USER;
    info_.si_pid = getpid();
    info_.si_uid = getuid();
  }

  bool Take(DumpSubject* subject) override {
    g_capture.hold_ms = DumpHoldLimitMs();
    g_capture.info = nullptr;
    g_capture.context = nullptr;
    g_capture.thread.store(thread_, std::memory_order_release);
    g_capture.state.store(kRequested, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), thread_, HangSignal()) != 0) {
      g_capture.state.store(kIdle, std::memory_order_release);
      return false;
    }
    const std::int64_t deadline = ClockMs(CLOCK_MONOTONIC) + kCaptureWaitMs;
    for (;;) {
      const int state = g_capture.state.load(std::memory_order_acquire);
      if (state == kCaptured) break;
      if (state == kRequested && ClockMs(CLOCK_MONOTONIC) >= deadline) {
        // The thread blocks the signal or cannot run: no report this time.
        int expected = kRequested;
        if (g_capture.state.compare_exchange_strong(expected, kAbandoned)) return false;
        continue;
      }
      FutexWait(&g_capture.state, state, 50);
    }
    *subject = {thread_, &info_, g_capture.context};
    return true;
  }

  void Release() override {
    g_capture.state.store(kDone, std::memory_order_release);
    FutexWake(&g_capture.state);
  }

 private:
  long thread_;
  siginfo_t info_{};
};

// The watchdog thread and the hang signal's handler, made at the first
// watch and ended by StopHangWatch.
struct Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread* thread = nullptr;
  pid_t pid = 0;  // the process that started |thread|
  bool handler_installed = false;
  struct sigaction previous_action {};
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
    const std::int64_t now = ClockMs(CLOCK_MONOTONIC);
    // The time spent on reports is no stop of the process.
    const auto hangs = Monitor().Look(now, ClockMs(CLOCK_BOOTTIME), interval + reporting_ms);
    for (const HangMonitor::Hang& hang : hangs) {
      HungThread subject(static_cast<long>(hang.thread));
      RunDump(kHangReason, hang.hung_ms, subject);
    }
    reporting_ms = hangs.empty() ? 0 : ClockMs(CLOCK_MONOTONIC) - now;
  }
}

// Starts the watchdog and installs the hang signal's handler unless done.
int StartHangWatch() {
  Watchdog& watchdog = TheWatchdog();
  std::lock_guard lock(watchdog.mutex);
  if (!watchdog.handler_installed) {
    struct sigaction action {};
    action.sa_sigaction = HandleHangSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(HangSignal(), &action, &watchdog.previous_action) != 0) return ZQ_CRASH_CLIENT_ERROR_HANDLER;
    watchdog.handler_installed = true;
  }
  // A child made by fork() has no watchdog thread: the parent's is left.
  if (watchdog.thread != nullptr && watchdog.pid == getpid()) return ZQ_CRASH_CLIENT_OK;
  watchdog.stop = false;
  try {
    watchdog.thread = new std::thread(RunWatchdog);
  } catch (...) {
    watchdog.thread = nullptr;
    return ZQ_CRASH_CLIENT_ERROR_HANDLER;
  }
  watchdog.pid = getpid();
  return ZQ_CRASH_CLIENT_OK;
}

pthread_once_t g_slot_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_slot_key;
bool g_slot_key_made = false;

// A watched thread that ends unwatched gives its slot back.
void ReleaseSlot(void* slot) { Monitor().Remove(static_cast<HangMonitor::Slot*>(slot)); }

void MakeSlotKey() { g_slot_key_made = pthread_key_create(&g_slot_key, ReleaseSlot) == 0; }

}  // namespace

void StopHangWatch() {
  Watchdog& watchdog = TheWatchdog();
  std::thread* thread = nullptr;
  {
    std::lock_guard lock(watchdog.mutex);
    if (watchdog.pid == getpid()) thread = watchdog.thread;
    watchdog.thread = nullptr;
    watchdog.stop = true;
  }
  watchdog.wake.notify_all();
  if (thread != nullptr) {
    thread->join();
    delete thread;
  }
  std::lock_guard lock(watchdog.mutex);
  if (watchdog.handler_installed) {
    // Ignoring first drops a signal still pending for a thread that never
    // took it, which the default action would end the process with.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(HangSignal(), &ignore, nullptr);
    sigaction(HangSignal(), &watchdog.previous_action, nullptr);
    watchdog.handler_installed = false;
  }
}

}  // namespace zq::client

extern "C" {

int zq_crash_client_watch_thread(unsigned timeout_ms) {
  using zq::client::Monitor;
  using zq::client::t_slot;
  if (timeout_ms == 0) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  if (zq::client::DumpHoldLimitMs() == 0) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  pthread_once(&zq::client::g_slot_key_once, zq::client::MakeSlotKey);
  if (!zq::client::g_slot_key_made) return ZQ_CRASH_CLIENT_ERROR_HANDLER;
  if (t_slot != nullptr) Monitor().Remove(std::exchange(t_slot, nullptr));
  zq::client::HangMonitor::Slot* slot = Monitor().Add(static_cast<std::uint64_t>(syscall(SYS_gettid)), timeout_ms);
  if (slot == nullptr) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  if (pthread_setspecific(zq::client::g_slot_key, slot) != 0) {
    Monitor().Remove(slot);
    return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  }
  if (const int result = zq::client::StartHangWatch(); result != ZQ_CRASH_CLIENT_OK) {
    pthread_setspecific(zq::client::g_slot_key, nullptr);
    Monitor().Remove(slot);
    return result;
  }
  t_slot = slot;
  return ZQ_CRASH_CLIENT_OK;
}

void zq_crash_client_heartbeat(void) {
  if (zq::client::HangMonitor::Slot* slot = zq::client::t_slot; slot != nullptr) zq::client::HangMonitor::Beat(slot);
}

int zq_crash_client_unwatch_thread(void) {
  using zq::client::t_slot;
  if (t_slot == nullptr) return ZQ_CRASH_CLIENT_OK;
  pthread_setspecific(zq::client::g_slot_key, nullptr);
  zq::client::Monitor().Remove(std::exchange(t_slot, nullptr));
  return ZQ_CRASH_CLIENT_OK;
}

}  // extern "C"
