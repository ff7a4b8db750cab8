// The module's side of a crash that WER hands over: the registration block
// read from the crashed process, the exception written back into it, and the
// reporter started with the argument hand-off and waited for.
#ifndef ZQ_WER_MODULE_WER_HANDOFF_H_
#define ZQ_WER_MODULE_WER_HANDOFF_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace zq::wer {

// What the client registered, read from the crashed process.
struct Registration {
  std::uintptr_t address = 0;  // of the block, in the crashed process
  std::wstring reporter_path;
  DWORD wait_ms = 0;
};

// Reads the block at |address| of |process|: false unless it is all
// readable, carries this version's mark and an absolute, terminated path.
bool ReadRegistration(HANDLE process, std::uintptr_t address, Registration* out);

// Whether exception |code| is one that the crashed process's own handlers
// never see, so that the module reports it: fast fails, heap corruption.
bool IsClaimedCode(DWORD code);

// Writes |record| and |context| into the registration block, and the
// pointers to them; returns the pointers' address in the crashed process, 0
// when the block cannot be written.
std::uintptr_t WriteException(HANDLE process, const Registration& registration, const EXCEPTION_RECORD& record,
                              const CONTEXT& context);

// Starts the reporter with the argument hand-off for the crash of thread
// |thread_id| of |process| (exception pointers at |pointers|) and waits
// until it releases the crash, ends, or the wait runs out; true when it
// released the crash.
bool RunReporter(const Registration& registration, HANDLE process, DWORD thread_id, std::uintptr_t pointers);

}  // namespace zq::wer

#endif  // ZQ_WER_MODULE_WER_HANDOFF_H_
