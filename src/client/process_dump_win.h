// Dumps of the running process (Windows): what zq_crash_client_dump_without_crash
// and the hang watchdog share.
#ifndef ZQ_CLIENT_PROCESS_DUMP_WIN_H_
#define ZQ_CLIENT_PROCESS_DUMP_WIN_H_

#include <windows.h>

#include <cstdint>

namespace zq::client {

// The thread that a dump shows as its thread of interest: its id and its
// exception record and context, alive until the dump has been handed over.
struct DumpSubject {
  DWORD thread = 0;
  EXCEPTION_POINTERS* pointers = nullptr;
};

// Where a dump's subject comes from.
class DumpSubjectSource {
 public:
  // Called once the dump holds the hand-off; false: no dump after all.
  virtual bool Take(DumpSubject* subject) = 0;

 protected:
  ~DumpSubjectSource() = default;
};

// Runs one dump of the installed client: makes its release event, takes
// the crash's turn (BeginDump), sets annotation "dump_reason" to |reason|
// and, when |hang_ms| is not 0, "hang_ms" to it, takes the subject from
// |source|, hands over and waits for the release. Serialised with other
// dumps and with uninstall. Returns the result codes of
// zq_crash_client_dump_without_crash (ZQ_CRASH_CLIENT_ERROR_NOT_RELEASED
// also when |source| gave nothing).
int RunDump(const char* reason, std::int64_t hang_ms, DumpSubjectSource& source);

// Whether the client is installed.
bool IsInstalled();

// Gives up the calling thread's watch, when it has one (the thread ends).
void ForgetWatchedThread();

}  // namespace zq::client

#endif  // ZQ_CLIENT_PROCESS_DUMP_WIN_H_
