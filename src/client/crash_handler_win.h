// The Windows crash handler (an unhandled-exception filter, and a SIGABRT
// handler for abort()) and the state it works from, all of it made at install
// time. The filter runs on the crashing thread, which after a stack overflow
// has only a few KiB of stack left (Wine does not honour the thread's stack
// guarantee): it hands the crash to a reporting thread, made at install,
// which starts the reporter and waits for the release.
#ifndef ZQ_CLIENT_CRASH_HANDLER_WIN_H_
#define ZQ_CLIENT_CRASH_HANDLER_WIN_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "caller_context_win.h"
#include "client_internal.h"
#include "protocol/crash_codes.h"
#include "protocol/handoff_block.h"

namespace zq::client {

inline constexpr std::size_t kBlockSize = protocol::kHandoffBlockSize;

// The exception code handed over for abort(), which raises no exception:
// STATUS_FATAL_APP_EXIT.
inline constexpr DWORD kAbortExceptionCode = protocol::kAbortCode;

// Characters of the argument hand-off text: "/crash:", two decimal u32 and
// three 16-digit hexadecimal fields, four colons, the terminator.
inline constexpr std::size_t kArgumentTextCapacity = sizeof protocol::kArgumentHandoffPrefix - 1 + 2 * 10 + 3 * 16 + 4 + 1;

struct CrashState {
  DWORD pid = 0;
  HANDLE process = nullptr;  // inheritable handle of this process, for the reporter
  HANDLE event = nullptr;    // inheritable manual-reset release event
  HANDLE mapping = nullptr;  // inheritable mapping of the 56-byte block
  std::uint8_t* block = nullptr;  // the mapping's view
  zq_crash_client_handoff handoff = ZQ_CRASH_CLIENT_HANDOFF_BLOCK;
  DWORD wait_ms = 0;
  CrashInfoBuffer* crash_info = nullptr;
  // A dump's crash information, copied at its start; unused for crashes.
  const char* dump_info = nullptr;
  std::size_t dump_info_length = 0;
  const wchar_t* reporter_path = nullptr;  // NUL-terminated
  // Block hand-off: the whole command line, made at install. Unused for the
  // argument hand-off, whose text is made at the crash.
  const wchar_t* block_command_line = nullptr;
  // The command line handed to CreateProcessW, which may change it; room
  // for the longer of the two forms.
  wchar_t* command_line = nullptr;
  wchar_t* environment = nullptr;  // the reporter's, in CreateProcessW's form

  HANDLE request = nullptr;  // auto-reset: wakes the reporting thread
  HANDLE done = nullptr;     // manual-reset: set once the reporting thread is through
  HANDLE reporting_thread = nullptr;
  DWORD reporting_thread_id = 0;
  bool quit = false;         // set before |request| to end the reporting thread unused
  // What the frames of fatal run-time errors are unwound through.
  CallerSearch caller_search;
  // The crash being reported, set by the filter before |request|.
  DWORD crashed_thread = 0;
  EXCEPTION_POINTERS* pointers = nullptr;
};

// The reporting thread's body: waits for |request|, reports the crash that
// |state| (a CrashState*) holds unless |quit| is set, sets |done|, ends.
DWORD WINAPI RunReportingThread(void* state);

// The unhandled-exception filter: has the first crash reported and waits for
// the report (the reporter's wait plus a start allowance at most), then
// returns EXCEPTION_CONTINUE_SEARCH so that the process dies of its exception.
// A crash while a dump is being handed over waits for that to end (as long
// at most) and is then reported.
LONG WINAPI HandleUnhandledException(EXCEPTION_POINTERS* pointers);

// The exception code of a dump of the running process.
inline constexpr DWORD kDumpExceptionCode = EXCEPTION_BREAKPOINT;

// Takes the hand-off for a dump of the running process, so that a crash
// waits for the dump; false while a crash is being reported. Callers
// serialise dumps and give each hand-off taken back with EndDump.
bool BeginDump();
void EndDump();

// Hands a dump of this running process over to the reporter, between
// BeginDump and EndDump, on the calling thread: |state| is the installed
// state with the dump's own release event and crash information (nothing is
// frozen), |pointers| the record and context of |thread|, the thread of
// interest. True when the reporter released it in time.
bool HandOverDump(CrashState& state, DWORD thread, EXCEPTION_POINTERS* pointers);

// Reports a fatal error of the C run-time or of C++, which raises no
// exception, as exception |code| with the context of the frame that raised
// it (caller_context_win.h; else of this call), like a crash: once, waiting
// for the release. |own_frames| counts this call and the handlers' frames
// above the run-time's. Returns after the report.
void ReportFromCaller(DWORD code, int own_frames);
// |own_frames| of a handler that the run-time calls and that calls
// ReportFromCaller itself: the two functions' frames.
inline constexpr int kHandlerOwnFrames = 2;
// The SIGABRT handler: reports abort() as kAbortExceptionCode, then
// returns, and abort() ends the process.
void HandleAbortSignal(int signal);

// Publishes the state the handlers read (nullptr: none; they then report
// nothing). Set before the handlers are installed, cleared after removal.
void SetCrashState(CrashState* state);

// Writes |value| in decimal to |out| and returns the end.
wchar_t* AppendDecimal(wchar_t* out, std::uint32_t value);
// Writes |value| as 16 upper-case hexadecimal digits, the form the Windows C
// run-time's "%p" writes, and returns the end.
wchar_t* AppendPointer(wchar_t* out, std::uint64_t value);

}  // namespace zq::client

#endif  // ZQ_CLIENT_CRASH_HANDLER_WIN_H_
