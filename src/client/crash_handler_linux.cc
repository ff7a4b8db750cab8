#include "crash_handler_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>

#include "crash_snapshot_linux.h"
#include "trace_access_linux.h"

// Everything below the handler runs in a crashed process or in its children
// before execve: only system calls through syscall(2), never the libc
// wrappers that sanitizers intercept, no allocation, no locks.

namespace zq::client {
namespace {

static_assert(std::endian::native == std::endian::little, "the hand-off is little-endian");

std::atomic<CrashState*> g_state{nullptr};
// The kernel thread id of the thread handling a crash, with kDumpMark for a
// dump; 0 while none is.
std::atomic<long> g_handling_thread{0};
constexpr long kDumpMark = 1L << 40;
// How often a crash during a dump asks whether the dump is over.
constexpr long kDumpPollMs = 10;

// Without a pidfd of the reporter, how often the wait asks whether it lives.
constexpr std::int64_t kReporterProbeMs = 100;
// Where close_range is missing (kernels before 5.9), the fds closed one by one
// stop below this number.
constexpr unsigned kCloseOneByOneBelow = 65536;

// The kernel's struct sigaction (x86-64 and arm64 share this layout).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// For the functions that run in children cloned from the crashed process:
// AddressSanitizer calls into its runtime before every call of a function
// that does not return, and that call can allocate. In a child cloned while
// another thread held the runtime's allocator lock it would wait forever,
// and the application with it.
#define ZQ_NO_SANITIZER_RUNTIME_CALLS __attribute__((no_sanitize("address")))

// A system call that returns -errno on failure and never writes errno.
ZQ_NO_SANITIZER_RUNTIME_CALLS long Sys(long number, long a1 = 0, long a2 = 0, long a3 = 0,
                                       long a4 = 0, long a5 = 0) {
#if ZQ_START_REPORTER_IN_SHARED_MEMORY
  long result;
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
#else
  const long result = syscall(number, a1, a2, a3, a4, a5);
  return result < 0 ? -errno : result;
#endif
}

// |pointer| as a system call argument.
template <typename T>
long Arg(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

ZQ_NO_SANITIZER_RUNTIME_CALLS void SetDefaultAction(int signal) {
  KernelSigaction action{};
  action.handler = SIG_DFL;
  Sys(SYS_rt_sigaction, signal, Arg(&action), 0, sizeof action.mask);
}

[[noreturn]] ZQ_NO_SANITIZER_RUNTIME_CALLS void ExitNow(int code) {
  for (;;) Sys(SYS_exit_group, code);
}

// Repeats |call| (a Sys call) while it fails with EINTR.
template <typename Call>
ZQ_NO_SANITIZER_RUNTIME_CALLS long RetryOnInterrupt(Call call) {
  long result;
  do {
    result = call();
  } while (result == -EINTR);
  return result;
}

std::int64_t MonotonicMs() {
  timespec now{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(long ms) {
  timespec span{ms / 1000, (ms % 1000) * 1000000};
  syscall(SYS_nanosleep, &span, nullptr);
}

char* AppendText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

void StoreLittleEndian(std::uint8_t* out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Fills the 56-byte block and both argument texts for a crash of |thread|
// with the crash information |text|.
void DescribeCrash(CrashState& state, long thread, CrashInfoBuffer::View text) {
  namespace at = protocol::handoff_offset;
  std::uint8_t* block = state.block;
  StoreLittleEndian(block + at::kReserved, 0, 8);
  StoreLittleEndian(block + at::kEvent, kReporterEventFd, 8);
  StoreLittleEndian(block + at::kProcess, kReporterProcessFd, 8);
  StoreLittleEndian(block + at::kProcessId, static_cast<std::uint32_t>(state.pid), 4);
  StoreLittleEndian(block + at::kThreadId, static_cast<std::uint32_t>(thread), 4);
  StoreLittleEndian(block + at::kExceptionPointers, reinterpret_cast<std::uintptr_t>(state.record), 8);
  StoreLittleEndian(block + at::kCrashInfoAddress, reinterpret_cast<std::uintptr_t>(text.data), 8);
  StoreLittleEndian(block + at::kCrashInfoLength, text.length, 8);

  char* out = AppendText(state.argument_text, protocol::kArgumentHandoffPrefix);
  out = AppendDecimal(out, static_cast<std::uint32_t>(state.pid));
  *out++ = ':';
  out = AppendDecimal(out, static_cast<std::uint32_t>(thread));
  *out++ = ':';
  out = AppendHex(out, kReporterProcessFd);
  *out++ = ':';
  out = AppendHex(out, kReporterEventFd);
  *out++ = ':';
  out = AppendHex(out, reinterpret_cast<std::uintptr_t>(state.record));
  *out = '\0';

  out = AppendText(state.switch_text, "--");
  out = AppendText(out, protocol::kSharedBlockSwitch);
  *out++ = '=';
  out = AppendHex(out, kReporterBlockFd);
  *out = '\0';
}

// Closes the fds from |first| to |last|.
ZQ_NO_SANITIZER_RUNTIME_CALLS void CloseRange(unsigned first, unsigned last) {
  if (first > last || Sys(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < kCloseOneByOneBelow; ++fd) Sys(SYS_close, fd);
}

// The fds handed to the reporter: process, event, block and snapshot area.
constexpr int kHandedFds = 4;
static_assert(kReporterSnapshotFd == kReporterBlockFd + 1, "the handed fds are consecutive");

// Closes every fd from 3 up except those of |keep| (-1: none).
ZQ_NO_SANITIZER_RUNTIME_CALLS void CloseAllBut(const int (&keep)[kHandedFds]) {
  int sorted[kHandedFds];
  for (int i = 0; i < kHandedFds; ++i) sorted[i] = keep[i];
  for (int i = 1; i < kHandedFds; ++i) {
    for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) {
      const int lower = sorted[j];
      sorted[j] = sorted[j - 1];
      sorted[j - 1] = lower;
    }
  }
  unsigned first = 3;
  for (const int fd : sorted) {
    if (fd < static_cast<int>(first)) continue;
    CloseRange(first, static_cast<unsigned>(fd) - 1);
    first = static_cast<unsigned>(fd) + 1;
  }
  CloseRange(first, ~0U);
}

// The reporter's process from its creation to execve: it leaves the crashed
// process's session and signal settings behind, waits until the crashed
// process allows it to trace, takes the three fds (and the snapshot area's,
// when there is one) under their fixed numbers and no others, and runs the
// reporter. It needs no fd number that was free
// in the crashed process: that may have used up its limit.
[[noreturn]] ZQ_NO_SANITIZER_RUNTIME_CALLS void RunReporterChild(const CrashState& state) {
  Sys(SYS_close, state.go_pipe[1]);
  // Its own session: no SIGHUP when the crashed process's terminal session
  // ends with it.
  Sys(SYS_setsid);
  for (int signal = 1; signal < 65; ++signal) SetDefaultAction(signal);
  const std::uint64_t no_signals = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&no_signals), 0, sizeof no_signals);

  char go = 0;
  if (RetryOnInterrupt([&] { return Sys(SYS_read, state.go_pipe[0], Arg(&go), 1); }) != 1) ExitNow(0);

  // Every other fd goes first, so that numbers are free for the moves below.
  int sources[kHandedFds] = {state.process_fd, state.event_fd, state.block_fd, state.snapshot_fd};
  CloseAllBut(sources);
  constexpr int kLastTarget = kReporterProcessFd + kHandedFds - 1;
  // A source on another source's target moves above the targets first. With
  // only 0 to 2 and the four sources open, one of 7 to 10 is free.
  for (int i = 0; i < kHandedFds; ++i) {
    const bool on_other_target = sources[i] >= kReporterProcessFd && sources[i] <= kLastTarget &&
                                 sources[i] != kReporterProcessFd + i;
    if (!on_other_target) continue;
    sources[i] = static_cast<int>(Sys(SYS_fcntl, sources[i], F_DUPFD_CLOEXEC, kLastTarget + 1));
    if (sources[i] < 0) ExitNow(126);
  }
  for (int i = 0; i < kHandedFds; ++i) {
    // Without close-on-exec: these survive execve. No snapshot area: its
    // number stays closed.
    if (sources[i] < 0) continue;
    const int target = kReporterProcessFd + i;
    const long placed = sources[i] == target ? Sys(SYS_fcntl, target, F_SETFD, 0)
                                             : Sys(SYS_dup3, sources[i], target, 0);
    if (placed < 0) ExitNow(126);
  }
  CloseRange(kLastTarget + 1, ~0U);
  if (sources[kHandedFds - 1] < 0) Sys(SYS_close, kReporterSnapshotFd);
  Sys(SYS_execve, Arg(state.reporter_path), Arg(state.argv), Arg(state.envp));
  ExitNow(127);
}

#if ZQ_START_REPORTER_IN_SHARED_MEMORY
// Starts |entry|(|state|) in a new process that shares this process's memory
// (CLONE_VM and |flags|, the low byte its exit signal), on the stack that
// ends at |stack_top| (16-byte aligned); the process ends when |entry|
// returns. Returns its pid, or -errno.
ZQ_NO_SANITIZER_RUNTIME_CALLS long CloneOnStack(unsigned long flags, char* stack_top,
                                                int (*entry)(CrashState*), CrashState* state) {
  void** stack = reinterpret_cast<void**>(stack_top) - 2;
  stack[0] = reinterpret_cast<void*>(entry);
  stack[1] = state;
  long result;
  register long r10 asm("r10") = 0;
  register long r8 asm("r8") = 0;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The new process, on its own stack: entry(state), then its end.
      "xorl %%ebp, %%ebp\n\t"
      "popq %%rax\n\t"
      "popq %%rdi\n\t"
      "callq *%%rax\n\t"
      "movq %%rax, %%rdi\n\t"
      "movl %[exit], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(result)
      : "0"(static_cast<long>(SYS_clone)), "D"(flags | CLONE_VM), "S"(stack), "d"(0L), "r"(r10),
        "r"(r8), [exit] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return result;
}

ZQ_NO_SANITIZER_RUNTIME_CALLS int RunReporterProcess(CrashState* state) { RunReporterChild(*state); }

// The middle process: starts the reporter's process, puts its pid (or -1)
// where this process reads it, and ends.
ZQ_NO_SANITIZER_RUNTIME_CALLS int RunMiddleProcess(CrashState* state) {
  const long reporter =
      CloneOnStack(SIGCHLD, state->spawn_stacks + 2 * (kSpawnGuardSize + kSpawnStackSize),
                   &RunReporterProcess, state);
  *state->reporter_pid = reporter > 0 ? static_cast<pid_t>(reporter) : -1;
  return 0;
}
#endif

// Starts the reporter as a grandchild: a middle process starts it and ends
// at once, so the reporter is never this process's child (no SIGCHLD, no
// zombie; it belongs to init or the nearest subreaper) and outlives this
// process. Returns the reporter's pid, or -1.
ZQ_NO_SANITIZER_RUNTIME_CALLS pid_t StartReporter(CrashState& state) {
  *state.reporter_pid = -1;
#if ZQ_START_REPORTER_IN_SHARED_MEMORY
  // Exit signal 0: the middle process's end raises no SIGCHLD. This thread
  // waits (CLONE_VFORK) until it has ended.
  const long middle = CloneOnStack(CLONE_VFORK, state.spawn_stacks + kSpawnGuardSize + kSpawnStackSize,
                                   &RunMiddleProcess, &state);
#else
  // No CLONE_VM and no new stack: fork semantics without the atfork handlers.
  // Exit signal 0: the middle process's end raises no SIGCHLD.
  const long middle = Sys(SYS_clone, 0, 0, 0, 0, 0);
  if (middle == 0) {
    const long reporter = Sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (reporter == 0) RunReporterChild(state);
    *state.reporter_pid = reporter > 0 ? static_cast<pid_t>(reporter) : -1;
    ExitNow(0);
  }
#endif
  if (middle < 0) return -1;
  int status = 0;
  RetryOnInterrupt([&] { return Sys(SYS_wait4, middle, Arg(&status), __WALL, 0); });
  return *state.reporter_pid;
}

// True when the release event is set.
bool EventIsSet(int event_fd) {
  pollfd fd{event_fd, POLLIN, 0};
  const timespec now{0, 0};
  return syscall(SYS_ppoll, &fd, 1, &now, nullptr, 0) == 1 && (fd.revents & POLLIN) != 0;
}

// Waits until the reporter sets the event, exits, or the time is up; true
// when the event is set. Without |reporter_fd| (-1) the reporter's pid is
// probed for its end.
bool WaitForRelease(const CrashState& state, pid_t reporter, int reporter_fd) {
  pollfd fds[2] = {{state.event_fd, POLLIN, 0}, {reporter_fd, POLLIN, 0}};
  const nfds_t count = reporter_fd >= 0 ? 2 : 1;
  const std::int64_t deadline = MonotonicMs() + state.wait_ms;
  for (;;) {
    if (reporter_fd < 0 && syscall(SYS_kill, reporter, 0) != 0 && errno == ESRCH) break;
    std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    if (reporter_fd < 0) left = std::min(left, kReporterProbeMs);
    timespec span{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    const long ready = syscall(SYS_ppoll, fds, count, &span, nullptr, 0);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }
  return EventIsSet(state.event_fd);
}

// Starts the reporter for the crash or dump that |state| describes and waits
// for its release; true when released. A crashed thread first takes its own
// copy of the fd table: whatever the other threads open from then on, the
// number that the spare gives up stays free. A dump keeps the table and the
// spare (the process goes on) and withdraws the reporter's leave to trace.
// Both make the process dumpable while the reporter works (AllowTracing).
bool HandOver(CrashState& state, long thread, bool crashed) {
  if (crashed) syscall(SYS_unshare, CLONE_FILES);
  const pid_t reporter = StartReporter(state);
  if (reporter <= 0) return false;
  // At the descriptor limit the spare's number is the only free one.
  if (crashed) syscall(SYS_close, state.spare_fd);
  BeginCrashSnapshot(state);
  // Opened before the reporter may run, so the pid cannot be reused first.
  const int reporter_fd = static_cast<int>(syscall(SYS_pidfd_open, reporter, 0));
  // Where Yama restricts ptrace, only a named tracer may attach.
  syscall(SYS_prctl, PR_SET_PTRACER, reporter, 0, 0, 0);
  // A non-dumpable process can be traced by privileged tracers only.
  const int dumpable = AllowTracing();
  const char go = 1;
  syscall(SYS_write, state.go_pipe[1], &go, 1);
  // While the reporter starts: it waits for the copy only when it may not
  // trace this process, and tracing would stop this thread mid-copy.
  TakeCrashSnapshot(state, thread, reinterpret_cast<const siginfo_t*>(state.record[0]),
                    reinterpret_cast<const void*>(state.record[1]));
  const bool released = WaitForRelease(state, reporter, reporter_fd);
  if (reporter_fd >= 0) syscall(SYS_close, reporter_fd);
  // A crashed process too: its core dump, if any, follows its own setting.
  RestoreTracing(dumpable);
  if (!crashed) syscall(SYS_prctl, PR_SET_PTRACER, 0, 0, 0, 0);
  return released;
}

void Report(CrashState& state, long thread, siginfo_t* info, void* context) {
  state.record[0] = reinterpret_cast<std::uintptr_t>(info);
  state.record[1] = reinterpret_cast<std::uintptr_t>(context);
  DescribeCrash(state, thread, state.crash_info->Freeze());
  HandOver(state, thread, true);
}

// True when returning from the handler re-executes the faulting instruction.
bool RepeatsOnReturn(int signal, const siginfo_t* info) {
  if (info == nullptr || info->si_code <= 0) return false;  // sent, not a fault
  if (signal == SIGBUS && info->si_code == BUS_MCEERR_AO) return false;
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

// Restores the default action so that the process dies of |signal|: a fault
// recurs on return; anything else is sent again, to be delivered on return.
void DieOfSignal(int signal, const siginfo_t* info, long thread) {
  SetDefaultAction(signal);
  if (!RepeatsOnReturn(signal, info)) syscall(SYS_tgkill, syscall(SYS_getpid), thread, signal);
}

}  // namespace

char* AppendDecimal(char* out, std::uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* AppendHex(char* out, std::uint64_t value) {
  *out++ = '0';
  *out++ = 'x';
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *out++ = "0123456789abcdef"[(value >> shift) & 0xF];
  return out;
}

void SetCrashState(CrashState* state) {
  if (state != nullptr) PrepareSnapshotArea(*state);
  g_state.store(state, std::memory_order_release);
}

void PointReporterArguments(CrashState& state) {
  if (state.handoff == ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT) {
    state.argv[0] = state.argument_text;
    state.argv[1] = nullptr;
  } else {
    state.argv[0] = state.reporter_path;
    state.argv[1] = state.switch_text;
    state.argv[2] = nullptr;
  }
}

void HandleCrashSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const long thread = syscall(SYS_gettid);
  const CrashState* installed = g_state.load(std::memory_order_acquire);
  const long bound = (installed != nullptr ? installed->wait_ms : 0) + 10000;
  for (long waited = 0;; waited += kDumpPollMs) {
    long expected = 0;
    if (g_handling_thread.compare_exchange_strong(expected, thread)) break;
    const bool own = (expected & ~kDumpMark) == thread;
    const bool dump = (expected & kDumpMark) != 0;
    // Another thread is reporting its crash: let it finish; it ends the
    // process. A crash of the reporting thread itself, or one during its own
    // dump, goes straight to the default.
    if (!own && !dump) {
      for (long slept = 0; slept < bound; slept += 100) SleepMs(100);
    }
    if (own || !dump || waited >= bound) {
      DieOfSignal(signal, info, thread);
      errno = saved_errno;
      return;
    }
    SleepMs(kDumpPollMs);
  }
  CrashState* state = g_state.load(std::memory_order_acquire);
  // A child made by fork() without installing again shares the parent's
  // fds and block; it dies without a report.
  if (state != nullptr && syscall(SYS_getpid) == state->pid) Report(*state, thread, info, context);
  DieOfSignal(signal, info, thread);
  errno = saved_errno;
}

bool BeginDump() {
  long expected = 0;
  return g_handling_thread.compare_exchange_strong(expected, syscall(SYS_gettid) | kDumpMark);
}

void EndDump() { g_handling_thread.store(0, std::memory_order_release); }

bool HandOverDump(CrashState& state, long thread, siginfo_t* info, void* context) {
  state.record[0] = reinterpret_cast<std::uintptr_t>(info);
  state.record[1] = reinterpret_cast<std::uintptr_t>(context);
  DescribeCrash(state, thread, {state.dump_info, state.dump_info_length});
  return HandOver(state, thread, false);
}

}  // namespace zq::client
