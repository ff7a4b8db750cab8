// zq_crash_wer.dll: the three functions that Windows Error Reporting calls in
// a runtime exception module. WER runs them in its own process after a
// crash that the crashed process's handlers never saw, for a process that
// registered the module; the module claims only such crashes of processes
// whose registration block it can read, and has the reporter capture them.
#include <windows.h>

#include <cstddef>
#include <cwchar>

#include "wer_handoff.h"

namespace {

// What WER hands to each function: the crashed process and thread (handles
// valid in this process), the exception and the thread's context.
struct RuntimeExceptionInformation {
  DWORD size;
  HANDLE process;
  HANDLE thread;
  EXCEPTION_RECORD record;
  CONTEXT context;
  PCWSTR report_id;
};
using Information = const RuntimeExceptionInformation*;

constexpr wchar_t kEventName[] = L"ZqCrashReport";
constexpr wchar_t kSignatureName[] = L"ExceptionCode";

// Copies |text| into |out| of |*units| code units; the units needed when it
// does not fit.
HRESULT CopyText(const wchar_t* text, PWSTR out, PDWORD units) {
  const DWORD needed = static_cast<DWORD>(std::wcslen(text) + 1);
  if (units == nullptr) return E_INVALIDARG;
  if (out == nullptr || *units < needed) {
    *units = needed;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::wmemcpy(out, text, needed);
  *units = needed;
  return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventCallback(
    PVOID context, Information information, BOOL* ownership_claimed,
    PWSTR event_name, PDWORD event_name_units, PDWORD signature_count) {
  if (ownership_claimed == nullptr || information == nullptr) return E_INVALIDARG;
  *ownership_claimed = FALSE;
  if (information->size < offsetof(RuntimeExceptionInformation, report_id) ||
      !zq::wer::IsClaimedCode(information->record.ExceptionCode)) {
    return S_OK;
  }
  zq::wer::Registration registration;
  if (!zq::wer::ReadRegistration(information->process, reinterpret_cast<std::uintptr_t>(context), &registration)) {
    return S_OK;
  }
  const std::uintptr_t pointers = zq::wer::WriteException(information->process, registration,
                                                          information->record, information->context);
  if (pointers == 0 ||
      !zq::wer::RunReporter(registration, information->process, GetThreadId(information->thread), pointers)) {
    return S_OK;
  }
  *ownership_claimed = TRUE;
  if (signature_count != nullptr) *signature_count = 1;
  return CopyText(kEventName, event_name, event_name_units);
}

extern "C" __declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(
    PVOID, Information information, DWORD index, PWSTR name, PDWORD name_units,
    PWSTR value, PDWORD value_units) {
  if (information == nullptr || index != 0) return E_INVALIDARG;
  wchar_t code[16];
  std::swprintf(code, sizeof code / sizeof code[0], L"0x%08lX", information->record.ExceptionCode);
  const HRESULT named = CopyText(kSignatureName, name, name_units);
  const HRESULT valued = CopyText(code, value, value_units);
  return FAILED(named) ? named : valued;
}

extern "C" __declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(
    PVOID, Information, PBOOL custom_debugger, PWSTR, PDWORD,
    PBOOL debugger_autolaunch) {
  if (custom_debugger != nullptr) *custom_debugger = FALSE;
  if (debugger_autolaunch != nullptr) *debugger_autolaunch = FALSE;
  return S_OK;
}
