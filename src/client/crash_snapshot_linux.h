// The crash snapshot area on the client's side (protocol/crash_snapshot_area.h):
// made once per process at install, filled in the crash path for a reporter
// that may not trace the crashed process.
#ifndef ZQ_CLIENT_CRASH_SNAPSHOT_LINUX_H_
#define ZQ_CLIENT_CRASH_SNAPSHOT_LINUX_H_

#include <signal.h>

#include <cstdint>

namespace zq::client {

struct CrashState;

// Points |state| at this process's area, making it first when this process
// has none yet (a child made by fork() makes its own). Without one (no
// memfd, no memory, a file size limit below its size) |state| keeps none
// and crashes go without. Not async-signal-safe: called at install.
void PrepareSnapshotArea(CrashState& state);

// Marks |state|'s area incomplete, so that the reporter waits for the copy
// rather than read an earlier one. Async-signal-safe.
void BeginCrashSnapshot(const CrashState& state);

// Copies the crash of |thread| (|info| and |context| as its signal handler
// received them; either may be null) into |state|'s area, if it has one:
// siginfo, context, FP state, the top of the stack from the stack pointer
// (at most protocol::kSnapshotStackCap, never past its mapping, none when
// that is no private anonymous read-write mapping) and
// /proc/self/maps (at most protocol::kSnapshotMapsCap), marking it complete
// last. Opens one fd for the maps while it runs (at the descriptor limit
// there is none: then no map and no stack are copied). Async-signal-safe:
// raw system calls and plain copies only.
void TakeCrashSnapshot(const CrashState& state, long thread, const siginfo_t* info, const void* context);

}  // namespace zq::client

#endif  // ZQ_CLIENT_CRASH_SNAPSHOT_LINUX_H_
