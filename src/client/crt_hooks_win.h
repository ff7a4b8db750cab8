// The fatal-error hooks of the C run-times and of C++ that the Windows client
// takes at install and gives back at uninstall: SIGABRT and the handlers of
// invalid parameters and of pure virtual calls in each C run-time loaded (an
// MSVC-built application's ucrtbase.dll as well as the msvcrt.dll that
// mingw-w64 builds use), and std::terminate of the C++ run-time linked with
// the client.
#ifndef ZQ_CLIENT_CRT_HOOKS_WIN_H_
#define ZQ_CLIENT_CRT_HOOKS_WIN_H_

#include <windows.h>

#include <cstdint>
#include <exception>

namespace zq::client {

// What the client took, and what each hook held before.
struct CrtHooks {
  static constexpr int kCapacity = 3;
  struct Crt {
    HMODULE module = nullptr;
    bool abort_taken = false;
    void* previous_abort = nullptr;  // SIG_DFL is null
    bool invalid_parameter_taken = false;
    bool pure_call_taken = false;
    // abort()'s _CALL_REPORTFAULT, cleared: after the client's report, the
    // run-time would fast-fail and have WER report the abort again.
    bool report_fault_cleared = false;
  };
  Crt crts[kCapacity];
  int count = 0;
  std::terminate_handler previous_terminate = nullptr;
  bool terminate_taken = false;
};

// Takes the hooks of every C run-time loaded now, and clears its abort()'s
// call of WER (abort() is reported by the client). An invalid-parameter or
// pure-call handler that the application set is left in place: it may let
// the run-time's functions fail with EINVAL instead of ending the process.
// A C run-time whose SIGABRT already leads to the client is left as it is.
void TakeCrtHooks(CrtHooks* hooks);

// Gives back what TakeCrtHooks took, unless someone has replaced the
// client's handler since.
void GiveBackCrtHooks(const CrtHooks& hooks);

// The handlers. Each reports the error (crash_handler_win.h's
// ReportFromCaller) and then ends the process as the run-time would have:
// the terminate handler through the handler it replaced, the others
// through abort() or with the error's code.
void HandleInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                            unsigned int line, std::uintptr_t reserved);
void HandlePureCall();
void HandleTerminate();

}  // namespace zq::client

#endif  // ZQ_CLIENT_CRT_HOOKS_WIN_H_
