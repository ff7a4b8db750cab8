// Dumps of the running process (Linux): what zq_crash_client_dump_without_crash
// and the hang watchdog share (RunDump, client_internal.h, runs one).
#ifndef ZQ_CLIENT_PROCESS_DUMP_LINUX_H_
#define ZQ_CLIENT_PROCESS_DUMP_LINUX_H_

#include <signal.h>

#include <cstdint>

#include "client_internal.h"

namespace zq::client {

// The thread that a dump shows as its thread of interest: its kernel thread
// id and its registers as a signal handler (or getcontext) saw them, alive
// until the dump has been handed over.
struct DumpSubject {
  long thread = 0;
  siginfo_t* info = nullptr;
  void* context = nullptr;
};

// Where a dump's subject comes from.
class DumpSubjectSource {
 public:
  // Called once the dump holds the hand-off; false: no dump after all.
  virtual bool Take(DumpSubject* subject) = 0;
  // Called after the hand-over when Take returned true.
  virtual void Release() {}

 protected:
  ~DumpSubjectSource() = default;
};

// How long a dump may hold the subject's thread at most: the reporter's
// wait and an allowance for its start; 0 when not installed.
std::uint32_t DumpHoldLimitMs();

}  // namespace zq::client

#endif  // ZQ_CLIENT_PROCESS_DUMP_LINUX_H_
