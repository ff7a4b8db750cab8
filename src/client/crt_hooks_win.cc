/*
 * Leads fatal run-time errors to ReportFromCaller. Every C run-time keeps its own handlers, so
 * TakeCrtHooks finds the setters by name in each loaded module and records in CrtHooks what it
 * changed; GiveBackCrtHooks undoes only what is recorded there. When an error strikes, its handler
 * reports first and ends the process afterwards.
 */
#include "crt_hooks_win.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>

#include "crash_handler_win.h"
#include "protocol/crash_codes.h"

namespace zq::client {
namespace {

constexpr const wchar_t* kCrtNames[] = {L"ucrtbase.dll", L"ucrtbased.dll", L"msvcrt.dll"};
// TakeCrtHooks appends up to one entry per name with no bounds check of its own, so a longer list
// needs a larger kCapacity.
static_assert(sizeof kCrtNames / sizeof kCrtNames[0] <= CrtHooks::kCapacity);

using SignalFunction = void* (*)(int, void*);
using SetHandlerFunction = void* (*)(void*);
using SetAbortBehaviorFunction = unsigned int (*)(unsigned int, unsigned int);

// _set_abort_behavior's flag that has abort() end in a fast fail reported to
// WER.
constexpr unsigned int kCallReportFault = 0x2;

// HandleTerminate takes no argument through which it could reach the CrtHooks, so it reads the
// replaced handler here.
std::terminate_handler g_previous_terminate = nullptr;

template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Sets |handler| through the run-time's setter |name| when it holds none;
// true when it was set.
bool TakeWhenUnset(HMODULE module, const char* name, void* handler) {
  const auto set = Export<SetHandlerFunction>(module, name);
  if (set == nullptr) return false;
  // Setting is how the current handler is learnt: null before means taken, the client's own stays
  // but counts as not taken, and another is put back.
  void* previous = set(handler);
  if (previous == nullptr || previous == handler) return previous == nullptr;
  set(previous);
  return false;
}

void GiveBackWhenOurs(HMODULE module, const char* name, void* handler) {
  const auto set = Export<SetHandlerFunction>(module, name);
  if (set == nullptr) return;
  // Null is what TakeWhenUnset found, so it stays if the handler was still the client's; a later
  // one is put back.
  void* current = set(nullptr);
  if (current != handler) set(current);
}

void* AbortHandler() { return reinterpret_cast<void*>(&HandleAbortSignal); }

}  // namespace

void TakeCrtHooks(CrtHooks* hooks) {
  for (const wchar_t* name : kCrtNames) {
    const HMODULE module = GetModuleHandleW(name);
    if (module == nullptr) continue;
    CrtHooks::Crt& crt = hooks->crts[hooks->count++];
    crt.module = module;
    if (const auto set_signal = Export<SignalFunction>(module, "signal")) {
      // The client's own run-time leads to it already.
      void* previous = set_signal(SIGABRT, AbortHandler());
      crt.abort_taken = previous != AbortHandler() && previous != reinterpret_cast<void*>(SIG_ERR);
      crt.previous_abort = previous;
    }
    crt.invalid_parameter_taken = TakeWhenUnset(module, "_set_invalid_parameter_handler",
                                                reinterpret_cast<void*>(&HandleInvalidParameter));
    crt.pure_call_taken = TakeWhenUnset(module, "_set_purecall_handler", reinterpret_cast<void*>(&HandlePureCall));
    if (const auto set_behavior = Export<SetAbortBehaviorFunction>(module, "_set_abort_behavior")) {
      // The second argument masks which flags change, and the old flags come back: 0x3 gives true,
      // 0x1 gives false, and then GiveBackCrtHooks leaves the flag clear.
      crt.report_fault_cleared = (set_behavior(0, kCallReportFault) & kCallReportFault) != 0;
    }
  }
  g_previous_terminate = std::set_terminate(&HandleTerminate);
  hooks->previous_terminate = g_previous_terminate;
  hooks->terminate_taken = true;
}

void GiveBackCrtHooks(const CrtHooks& hooks) {
  for (int i = 0; i < hooks.count; ++i) {
    const CrtHooks::Crt& crt = hooks.crts[i];
    if (crt.abort_taken) {
      if (const auto set_signal = Export<SignalFunction>(crt.module, "signal")) {
        // Restoring returns the handler that was in place; if that was not the client's, someone
        // replaced it since and it goes back in.
        void* current = set_signal(SIGABRT, crt.previous_abort);
        if (current != AbortHandler()) set_signal(SIGABRT, current);
      }
    }
    if (crt.invalid_parameter_taken) {
      GiveBackWhenOurs(crt.module, "_set_invalid_parameter_handler", reinterpret_cast<void*>(&HandleInvalidParameter));
    }
    if (crt.pure_call_taken) GiveBackWhenOurs(crt.module, "_set_purecall_handler", reinterpret_cast<void*>(&HandlePureCall));
    if (crt.report_fault_cleared) {
      if (const auto set_behavior = Export<SetAbortBehaviorFunction>(crt.module, "_set_abort_behavior")) {
        set_behavior(kCallReportFault, kCallReportFault);
      }
    }
  }
  if (hooks.terminate_taken) {
    const std::terminate_handler current = std::set_terminate(hooks.previous_terminate);
    if (current != &HandleTerminate) std::set_terminate(current);
  }
}

// Must stay a frame of its own: kHandlerOwnFrames counts it and ReportFromCaller, and inlining
// would shift the frame reported.
__attribute__((noinline)) void HandleInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                                      std::uintptr_t) {
  ReportFromCaller(protocol::kInvalidParameterCode, kHandlerOwnFrames);
  TerminateProcess(GetCurrentProcess(), protocol::kInvalidParameterCode);
}

__attribute__((noinline)) void HandlePureCall() {
  ReportFromCaller(protocol::kPureCallCode, kHandlerOwnFrames);
  std::abort();
}

__attribute__((noinline)) void HandleTerminate() {
  // Non-null while an exception is being handled, as for a throw that nothing catches; a plain
  // std::terminate() call outside any catch gives null and kTerminateCode.
  const bool uncaught = abi::__cxa_current_exception_type() != nullptr;
  ReportFromCaller(uncaught ? protocol::kUncaughtExceptionCode : protocol::kTerminateCode, kHandlerOwnFrames);
  // If the hook was already in place when taken, the saved handler is this function, and calling
  // it would recurse without end.
  if (g_previous_terminate != nullptr && g_previous_terminate != &HandleTerminate) g_previous_terminate();
  std::abort();
}

}  // namespace zq::client
