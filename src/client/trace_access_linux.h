// The crashed process's leave for the reporter to trace it: a process that
// made itself non-dumpable (prctl(PR_SET_DUMPABLE, 0), or one whose
// credentials changed) can be read only by a privileged tracer, so the
// hand-off makes it dumpable while the reporter works and restores the
// previous state afterwards. Async-signal-safe: raw system calls only.
#ifndef ZQ_CLIENT_TRACE_ACCESS_LINUX_H_
#define ZQ_CLIENT_TRACE_ACCESS_LINUX_H_

namespace zq::client {

// Makes this process dumpable; returns its previous dumpable state (0, 1 or
// 2), or -1 when it could not be read (then nothing was changed).
int AllowTracing();

// Puts back the state that AllowTracing returned (nothing for -1 or 1).
void RestoreTracing(int previous);

}  // namespace zq::client

#endif  // ZQ_CLIENT_TRACE_ACCESS_LINUX_H_
