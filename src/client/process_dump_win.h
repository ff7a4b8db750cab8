// Dumps of the running process (Windows): what zq_crash_client_dump_without_crash
// and the hang watchdog share (RunDump, client_internal.h, runs one).
#ifndef ZQ_CLIENT_PROCESS_DUMP_WIN_H_
#define ZQ_CLIENT_PROCESS_DUMP_WIN_H_

#include <windows.h>

#include <cstdint>

#include "client_internal.h"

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

// Whether the client is installed.
bool IsInstalled();

// Gives up the calling thread's watch, when it has one (the thread ends).
void ForgetWatchedThread();

}  // namespace zq::client

#endif  // ZQ_CLIENT_PROCESS_DUMP_WIN_H_
