// The Linux crash signal handler and the state it works from, all of it made
// at install time so that the handler only reads memory and makes system calls.
#ifndef ZQ_CLIENT_CRASH_HANDLER_LINUX_H_
#define ZQ_CLIENT_CRASH_HANDLER_LINUX_H_

#include <limits.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "client_internal.h"
#include "protocol/crash_snapshot_area.h"
#include "protocol/handoff_block.h"

namespace zq::client {

using protocol::kReporterBlockFd;
using protocol::kReporterEventFd;
using protocol::kReporterProcessFd;
using protocol::kReporterSnapshotFd;
inline constexpr std::size_t kBlockSize = protocol::kHandoffBlockSize;
// The two processes that start the reporter (a middle one and the
// reporter's own until its execve) share this process's memory rather than
// copy its page tables, which costs milliseconds per hundred MiB of the
// crashed process, twice, while the application waits. That needs a start
// on a stack of their own without the C library, and system calls that
// leave errno alone (errno is this thread's, in the shared memory): x86-64
// builds without sanitizers, whose runtimes keep per-thread state such a
// process must not touch. Elsewhere they are forked.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZQ_START_REPORTER_IN_SHARED_MEMORY 1
#else
#define ZQ_START_REPORTER_IN_SHARED_MEMORY 0
#endif

// The stacks of the processes that start the reporter in this process's
// memory: each of kSpawnStackSize above a guard page of kSpawnGuardSize.
inline constexpr std::size_t kSpawnStackSize = 64 * 1024;
inline constexpr std::size_t kSpawnGuardSize = 4096;
inline constexpr std::size_t kSpawnStacksSize = 2 * (kSpawnGuardSize + kSpawnStackSize);

// The signals the handler is installed for.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

struct CrashState {
  pid_t pid = 0;          // the process that installed
  int process_fd = -1;    // pidfd of this process
  int event_fd = -1;      // the release eventfd
  int block_fd = -1;      // the memfd of the block
  int spare_fd = -1;      // a number held for the reporter's pidfd: the
                          // handler gives it up just before opening that
  int go_pipe[2] = {-1, -1};  // the reporter waits on [0] until it may trace us
  int snapshot_fd = -1;   // memfd of the process's crash snapshot area; -1: none
  std::uint8_t* snapshot = nullptr;      // that area, mapped shared (owned by
                                         // crash_snapshot_linux.cc, never closed)
  std::uint8_t* block = nullptr;         // the memfd, mapped shared
  volatile pid_t* reporter_pid = nullptr;  // a shared page: the middle process
                                           // reports the reporter's pid there
  char* spawn_stacks = nullptr;  // kSpawnStacksSize bytes (shared-memory start only)
  zq_crash_client_handoff handoff = ZQ_CRASH_CLIENT_HANDOFF_BLOCK;
  std::uint32_t wait_ms = 0;
  CrashInfoBuffer* crash_info = nullptr;
  // A dump's crash information, copied at its start; unused for crashes.
  const char* dump_info = nullptr;
  std::size_t dump_info_length = 0;
  // In the crashed process, the addresses of the signal's siginfo_t and
  // ucontext_t; the hand-off's "exception pointers" point here.
  std::uint64_t record[2] = {};
  char reporter_path[PATH_MAX] = {};
  char argument_text[96] = {};  // "/crash:..." for the argument hand-off
  char switch_text[64] = {};    // "--zq-crash-reporter=..." for the block
  char* argv[3] = {};
  char** envp = nullptr;        // NULL-terminated, owned by the installer
};

// The SA_SIGINFO handler of every crash signal. A crash while a dump is
// being handed over waits for that to end (the reporter's wait plus 10 s at
// most) and is then reported.
void HandleCrashSignal(int signal, siginfo_t* info, void* context);

// Takes the hand-off for a dump of the running process, so that a crash
// waits for the dump; false while a crash is being reported. Callers
// serialise dumps and give each hand-off taken back with EndDump.
bool BeginDump();
void EndDump();

// Hands a dump of this running process over to the reporter, between
// BeginDump and EndDump: |state| is the installed state with the dump's own
// process, event and block fds, go pipe and crash information (nothing is
// frozen), |info| and |context| those of |thread|, the thread of interest,
// alive until this returns. Waits for the release as for a crash, without
// taking the crash's own fd table or spare fd. True when released in time.
bool HandOverDump(CrashState& state, long thread, siginfo_t* info, void* context);

// Points |state|'s argument vector at its own texts for its hand-off form.
void PointReporterArguments(CrashState& state);

// Publishes the state the handler reads (nullptr: none; the handler then
// only lets the process die), pointing it at the process's crash snapshot
// area first. Set before the handler is installed and cleared after it is
// removed.
void SetCrashState(CrashState* state);

// Writes |value| in decimal to |out| and returns the end. Async-signal-safe.
char* AppendDecimal(char* out, std::uint64_t value);
// Writes "0x" and |value| in lower-case hexadecimal, as glibc's "%p" does,
// and returns the end. Async-signal-safe.
char* AppendHex(char* out, std::uint64_t value);

}  // namespace zq::client

#endif  // ZQ_CLIENT_CRASH_HANDLER_LINUX_H_
