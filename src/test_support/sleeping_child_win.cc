#include "test_support/sleeping_child_win.h"

#include "platform/directories.h"
#include "platform/win/wide_string_win.h"

namespace zq::test {
namespace {

constexpr std::wstring_view kReadySwitch = L"--zq-process-test-ready=";

// Started with kReadySwitch on its command line, the binary sets the event
// named after the switch, then sleeps until it is terminated.
int SleepIfAsked() {
  const std::wstring_view command_line = GetCommandLineW();
  const std::size_t at = command_line.find(kReadySwitch);
  if (at == std::wstring_view::npos) return 0;
  std::wstring_view name = command_line.substr(at + kReadySwitch.size());
  name = name.substr(0, name.find(L' '));
  const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, std::wstring(name).c_str());
  if (ready != nullptr) SetEvent(ready);
  // Ten minutes, a test binary's time-out: a suite's dumps of it take
  // minutes on a busy machine, and a child whose test died still ends.
  Sleep(600000);
  ExitProcess(0);
}

// Runs before GoogleTest in every binary that links this file.
[[maybe_unused]] const int kSleeperRole = SleepIfAsked();

}  // namespace

std::uint64_t FileTimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

SleepingChild::SleepingChild(std::wstring_view arguments) {
  static int count = 0;
  const std::wstring event_name = L"zq_process_test_" + std::to_wstring(GetCurrentProcessId()) +
                                  L"_" + std::to_wstring(++count);
  const ScopedHandle ready(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  command_line_ = L"\"" + platform::Utf8ToWide(platform::GetExecutablePath().value_or("")) + L"\" " +
                  std::wstring(kReadySwitch) + event_name + L" " + std::wstring(arguments);
  std::wstring writable = command_line_;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  started_after_ = FileTimeNow();
  if (!ready.valid() || !CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &started)) {
    return;
  }
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  id_ = started.dwProcessId;
  ready_ = WaitForSingleObject(ready.get(), 30000) == WAIT_OBJECT_0;
  ready_before_ = FileTimeNow();
}

SleepingChild::~SleepingChild() {
  if (process_ == nullptr) return;
  TerminateProcess(process_, 0);
  WaitForSingleObject(process_, 10000);
  CloseHandle(process_);
}

}  // namespace zq::test
