// Dumps of the running process (Linux): what zq_crash_client_dump_without_crash
// and the hang watchdog share.
#ifndef ZQ_CLIENT_PROCESS_DUMP_LINUX_H_
#define ZQ_CLIENT_PROCESS_DUMP_LINUX_H_

#include <signal.h>

#include <cstdint>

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

// Runs one dump of the installed client: makes its hand-off, takes the
// crash's turn (BeginDump), sets annotation "dump_reason" to |reason| and,
// when |hang_ms| is not 0, "hang_ms" to it, takes the subject from |source|,
// hands over and waits for the release. Serialised with other dumps and with
// uninstall. Returns the result codes of zq_crash_client_dump_without_crash
// (ZQ_CRASH_CLIENT_ERROR_NOT_RELEASED also when |source| gave nothing).
int RunDump(const char* reason, std::int64_t hang_ms, DumpSubjectSource& source);

// How long a dump may hold the subject's thread at most: the reporter's
// wait and an allowance for its start; 0 when not installed.
std::uint32_t DumpHoldLimitMs();

}  // namespace zq::client

#endif  // ZQ_CLIENT_PROCESS_DUMP_LINUX_H_
