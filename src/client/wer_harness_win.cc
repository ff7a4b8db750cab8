// zq_wer_harness: plays Windows Error Reporting's part for the tests, as far
// as a test can (Wine runs no WER, and a fast fail ends a process at once).
// Started with --child REPORTER, it installs the client with that reporter
// (which registers the runtime exception module), prints the registration
// block's address and sleeps. Started with MODULE REPORTER, it runs such a
// child, stops its main thread, loads the module and calls its callbacks
// with the child's process, thread and context and a crafted fast fail
// (STATUS_STACK_BUFFER_OVERRUN, FAST_FAIL_STACK_COOKIE_CHECK_FAILURE), as
// WER would, prints what they answered, and ends the child.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "wer_registration_win.h"
#include "zq_crash_client.h"

namespace {

// WER's description of the crash, as the module's functions take it.
struct RuntimeExceptionInformation {
  DWORD size;
  HANDLE process;
  HANDLE thread;
  EXCEPTION_RECORD record;
  CONTEXT context;
  PCWSTR report_id;
};
using EventCallback = HRESULT(WINAPI*)(PVOID, const RuntimeExceptionInformation*, BOOL*, PWSTR, PDWORD, PDWORD);
using SignatureCallback = HRESULT(WINAPI*)(PVOID, const RuntimeExceptionInformation*, DWORD, PWSTR, PDWORD, PWSTR,
                                           PDWORD);

int RunChild(const wchar_t* reporter) {
  static std::string path;
  for (const wchar_t* c = reporter; *c != L'\0'; ++c) path += static_cast<char>(*c);
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  options.reporter_path = path.c_str();
  options.handoff = ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT;
  if (zq_crash_client_install(&options) != ZQ_CRASH_CLIENT_OK) return 2;
  std::printf("block %p\n", zq::client::CurrentWerRegistrationBlock());
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

int Fail(const char* what) {
  std::fprintf(stderr, "zq_wer_harness: %s (error %lu)\n", what, GetLastError());
  return 1;
}

int PlayWer(const wchar_t* module_path, const wchar_t* reporter) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return Fail("no pipe");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command_line = std::wstring(L"\"") + self + L"\" --child \"" + reporter + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
    return Fail("cannot start the child");
  }
  CloseHandle(write_end);
  char line[64] = {};
  DWORD got = 0;
  std::size_t used = 0;
  while (used < sizeof line - 1 && ReadFile(read_end, line + used, 1, &got, nullptr) && got == 1 && line[used] != '\n') {
    ++used;
  }
  void* block = nullptr;
  if (std::sscanf(line, "block %p", &block) != 1 || block == nullptr) return Fail("the child gave no block");
  // WER sees the crashed thread stopped where it failed.
  SuspendThread(child.hThread);
  RuntimeExceptionInformation information{};
  information.size = sizeof information;
  information.process = child.hProcess;
  information.thread = child.hThread;
  information.context.ContextFlags = CONTEXT_ALL;
  if (!GetThreadContext(child.hThread, &information.context)) return Fail("no thread context");
  information.record.ExceptionCode = 0xC0000409;
  information.record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  information.record.ExceptionAddress = reinterpret_cast<void*>(information.context.Rip);
  information.record.NumberParameters = 1;
  information.record.ExceptionInformation[0] = 2;  // FAST_FAIL_STACK_COOKIE_CHECK_FAILURE

  const HMODULE module = LoadLibraryW(module_path);
  if (module == nullptr) return Fail("cannot load the module");
  const auto event = reinterpret_cast<EventCallback>(
      reinterpret_cast<void*>(GetProcAddress(module, "OutOfProcessExceptionEventCallback")));
  const auto signature = reinterpret_cast<SignatureCallback>(
      reinterpret_cast<void*>(GetProcAddress(module, "OutOfProcessExceptionEventSignatureCallback")));
  if (event == nullptr || signature == nullptr) return Fail("the module lacks WER's functions");
  BOOL claimed = FALSE;
  wchar_t event_name[64] = {};
  DWORD event_units = 64, signatures = 0;
  const HRESULT result = event(block, &information, &claimed, event_name, &event_units, &signatures);
  wchar_t name[64] = {}, value[64] = {};
  DWORD name_units = 64, value_units = 64;
  if (claimed) signature(block, &information, 0, name, &name_units, value, &value_units);
  std::printf("result 0x%08lx claimed %d event %ls signatures %lu %ls=%ls thread %lu\n",
              static_cast<unsigned long>(result), claimed, event_name, signatures, name, value,
              GetThreadId(child.hThread));
  std::fflush(stdout);
  TerminateProcess(child.hProcess, 0xC0000409);
  WaitForSingleObject(child.hProcess, 30000);
  return claimed ? 0 : 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--child") == 0) return RunChild(argv[2]);
  if (argc == 3) return PlayWer(argv[1], argv[2]);
  std::fprintf(stderr, "usage: zq_wer_harness MODULE REPORTER | --child REPORTER\n");
  return 2;
}
