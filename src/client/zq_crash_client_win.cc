// The crash client on Windows: install makes every handle, view and buffer
// that the exception filter (crash_handler_win.cc) needs.
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cwchar>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_internal.h"
#include "crash_handler_win.h"
#include "zq_crash_client.h"

namespace zq::client {
namespace {

constexpr wchar_t kDefaultReporterName[] = L"zq_crash_reporter.exe";
constexpr wchar_t kBlockSwitch[] = L" --zq-crash-reporter=";
// CreateProcessW's limit on the command line, terminator included.
constexpr std::size_t kMaxCommandLine = 32767;
// Stack kept back for the exception dispatch and the filter when the
// installing thread overflows its stack (Windows; Wine ignores it).
constexpr ULONG kStackGuarantee = 64 * 1024;
// What a dump of this process needs: its memory, its information, its handles.
constexpr DWORD kProcessRights =
    PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
    PROCESS_DUP_HANDLE | SYNCHRONIZE;

using SignalHandler = void (*)(int);

// What one install made; the handlers see only |state|.
struct Installation {
  CrashState state;
  CrashInfoBuffer crash_info;
  std::wstring reporter_path;
  std::wstring block_command_line;
  std::vector<wchar_t> command_line;
  std::vector<wchar_t> environment;
  bool filter_installed = false;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  bool abort_installed = false;
  SignalHandler previous_abort = SIG_DFL;

  Installation() = default;
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  ~Installation() {
    if (state.reporting_thread != nullptr) {
      state.quit = true;
      SetEvent(state.request);
      WaitForSingleObject(state.reporting_thread, INFINITE);
    }
    if (state.block != nullptr) UnmapViewOfFile(state.block);
    for (HANDLE handle : {state.process, state.event, state.mapping, state.request, state.done,
                          state.reporting_thread}) {
      if (handle != nullptr) CloseHandle(handle);
    }
  }
};

// Serialises install, uninstall and set_crash_info.
std::mutex g_mutex;
Installation* g_installation = nullptr;

// |text| (UTF-8) as UTF-16; false when it is not valid UTF-8.
bool Utf8ToWide(std::string_view text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  if (text.size() > kMaxCommandLine) return false;
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return false;
  wide->resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide->data(), length) == length;
}

// "zq_crash_reporter.exe" in the directory of the running executable; empty
// on failure.
std::wstring DefaultReporterPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= kMaxCommandLine) return {};
    path.resize(path.size() * 2);
  }
  const auto separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return {};
  return path.substr(0, separator + 1) + kDefaultReporterName;
}

// Makes the three inheritable handles and maps the block.
int MakeHandles(CrashState& state) {
  state.pid = GetCurrentProcessId();
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, self, self, &state.process, kProcessRights, TRUE, 0)) {
    state.process = nullptr;
    return ZQ_CRASH_CLIENT_ERROR_PROCESS_HANDLE;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  state.event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  if (state.event == nullptr) return ZQ_CRASH_CLIENT_ERROR_EVENT;
  state.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(kBlockSize), nullptr);
  if (state.mapping == nullptr) return ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK;
  state.block = static_cast<std::uint8_t*>(
      MapViewOfFile(state.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kBlockSize));
  return state.block != nullptr ? ZQ_CRASH_CLIENT_OK : ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK;
}

// Starts the reporting thread and the two events it works with; the reporter
// inherits neither.
int StartReportingThread(CrashState& state) {
  state.request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state.request == nullptr || state.done == nullptr) return ZQ_CRASH_CLIENT_ERROR_EVENT;
  state.reporting_thread = CreateThread(nullptr, 0, RunReportingThread, &state, 0, &state.reporting_thread_id);
  return state.reporting_thread != nullptr ? ZQ_CRASH_CLIENT_OK : ZQ_CRASH_CLIENT_ERROR_HANDLER;
}

// Copies the environment block that GetEnvironmentStringsW gives, up to and
// including its final empty entry.
bool CopyEnvironment(std::vector<wchar_t>* copy) {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return false;
  wchar_t* end = block;
  while (*end != L'\0') end += std::wcslen(end) + 1;
  copy->assign(block, end + 1);
  FreeEnvironmentStringsW(block);
  return true;
}

// The reporter's path, command lines and environment.
int PrepareReporterStart(Installation& installation, const Settings& settings) {
  CrashState& state = installation.state;
  std::wstring& path = installation.reporter_path;
  if (settings.reporter_path.empty()) {
    path = DefaultReporterPath();
  } else if (!Utf8ToWide(settings.reporter_path, &path)) {
    return ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH;
  }
  // A quote cannot be part of a file name, nor of a quoted argument 0.
  if (path.empty() || path.find(L'"') != std::wstring::npos) return ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH;
  std::wstring& line = installation.block_command_line;
  line = L"\"" + path + L"\"" + kBlockSwitch;
  const std::size_t switch_end = line.size();
  line.resize(switch_end + 16);
  AppendPointer(line.data() + switch_end, reinterpret_cast<std::uintptr_t>(state.mapping));
  if (line.size() + 1 > kMaxCommandLine) return ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH;
  const std::size_t capacity = std::max(line.size() + 1, kArgumentTextCapacity);
  installation.command_line.assign(capacity, L'\0');
  if (!CopyEnvironment(&installation.environment)) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;

  state.handoff = settings.handoff;
  state.wait_ms = settings.wait_ms;
  state.crash_info = &installation.crash_info;
  state.reporter_path = path.c_str();
  state.block_command_line = installation.block_command_line.c_str();
  state.command_line = installation.command_line.data();
  state.environment = installation.environment.data();
  return ZQ_CRASH_CLIENT_OK;
}

void InstallHandlers(Installation& installation) {
  // Best effort: a thread whose stack is too small keeps its guarantee.
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  SetCrashState(&installation.state);
  installation.previous_filter = SetUnhandledExceptionFilter(HandleUnhandledException);
  installation.filter_installed = true;
  const SignalHandler previous = std::signal(SIGABRT, HandleAbortSignal);
  if (previous != SIG_ERR) {
    installation.previous_abort = previous;
    installation.abort_installed = true;
  }
}

// Puts back what was there before, unless someone has replaced ours since.
void RemoveHandlers(Installation& installation) {
  if (installation.abort_installed) {
    const SignalHandler current = std::signal(SIGABRT, installation.previous_abort);
    if (current != HandleAbortSignal) std::signal(SIGABRT, current);
  }
  if (installation.filter_installed) {
    const auto current = SetUnhandledExceptionFilter(installation.previous_filter);
    if (current != HandleUnhandledException) SetUnhandledExceptionFilter(current);
  }
  SetCrashState(nullptr);
}

}  // namespace
}  // namespace zq::client

using zq::client::g_installation;
using zq::client::g_mutex;
using zq::client::Installation;

extern "C" {

int zq_crash_client_install(const zq_crash_client_options* options) {
  zq::client::Settings settings;
  if (const int result = zq::client::ReadOptions(options, &settings); result != ZQ_CRASH_CLIENT_OK) return result;
  std::lock_guard lock(g_mutex);
  if (g_installation != nullptr) return ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED;
  auto installation = std::make_unique<Installation>();
  int result = zq::client::MakeHandles(installation->state);
  if (result == ZQ_CRASH_CLIENT_OK) result = zq::client::PrepareReporterStart(*installation, settings);
  if (result == ZQ_CRASH_CLIENT_OK) result = zq::client::StartReportingThread(installation->state);
  if (result != ZQ_CRASH_CLIENT_OK) return result;
  zq::client::InstallHandlers(*installation);
  g_installation = installation.release();
  return ZQ_CRASH_CLIENT_OK;
}

int zq_crash_client_set_crash_info(const char* utf8, size_t length) {
  if (utf8 == nullptr && length != 0) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(g_mutex);
  if (g_installation == nullptr) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  return g_installation->crash_info.Set(utf8, length) ? ZQ_CRASH_CLIENT_OK : ZQ_CRASH_CLIENT_ERROR_TRUNCATED;
}

int zq_crash_client_uninstall(void) {
  std::lock_guard lock(g_mutex);
  if (g_installation == nullptr) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  std::unique_ptr<Installation> installation(std::exchange(g_installation, nullptr));
  zq::client::RemoveHandlers(*installation);
  return ZQ_CRASH_CLIENT_OK;
}

}  // extern "C"
