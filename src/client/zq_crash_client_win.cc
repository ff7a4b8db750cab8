// The crash client on Windows: install makes every handle, view and buffer
// that the exception filter (crash_handler_win.cc) needs.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cwctype>
#include <cwchar>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_internal.h"
#include "crash_annotations_layout.h"
#include "crash_handler_win.h"
#include "crt_hooks_win.h"
#include "wer_registration_win.h"
#include "hang_watch_win.h"
#include "process_dump_win.h"
#include "zq_crash_client.h"

namespace zq::client {
namespace {

constexpr wchar_t kDefaultReporterName[] = L"zq_crash_reporter.exe";
// CreateProcessW's limit on the command line, terminator included.
constexpr std::size_t kMaxCommandLine = 32767;
// Stack kept back for the exception dispatch and the filter when a thread
// overflows its stack (Windows; Wine ignores it). The filter only signals the
// reporting thread and waits: a few hundred bytes of the 64 KiB.
constexpr ULONG kStackGuarantee = 64 * 1024;
// What a dump of this process needs: its memory, its information, its handles.
constexpr DWORD kProcessRights =
    PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
    PROCESS_DUP_HANDLE | SYNCHRONIZE;

using SignalHandler = void (*)(int);

// What one install made; the handlers see only |state|.
struct Installation final : InstallationBase {
  CrashState state;
  std::wstring reporter_path;
  std::wstring block_command_line;
  std::vector<wchar_t> command_line;
  std::vector<wchar_t> environment;
  bool filter_installed = false;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  bool abort_installed = false;
  SignalHandler previous_abort = SIG_DFL;
  CrtHooks crt_hooks;  // the other run-times' and C++'s
  WerRegistration wer;  // for the crashes that only WER sees

  ~Installation() override {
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

// Whether threads starting now get the stack guarantee (between install and
// uninstall).
std::atomic<bool> g_new_threads_get_guarantee{false};

// Gives the calling thread the guarantee; false when the system refused.
bool GuaranteeStack() {
  ULONG guarantee = kStackGuarantee;
  return SetThreadStackGuarantee(&guarantee) != 0;
}

// Called by the loader for every thread that starts or ends while this
// module is loaded (a TLS callback: in the executable for the static
// library, in the DLL for the shared one). A thread that ends is no longer
// watched.
void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH && g_new_threads_get_guarantee.load(std::memory_order_acquire)) GuaranteeStack();
  if (reason == DLL_THREAD_DETACH) ForgetWatchedThread();
}

// What one dump made: the installed state with a release event of its own.
struct Dump final : DumpBase {
  CrashState state;

  ~Dump() override {
    if (state.event != nullptr) CloseHandle(state.event);
  }
};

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

// |path| as a full path (GetFullPathNameW: against the current directory,
// or the current directory of its drive); empty on failure.
std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= kMaxCommandLine) return {};
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // the size it needs, terminator included
  }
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

// True when the environment entry |entry| ("NAME=value") sets |name|
// (ASCII, compared without regard to case, as Windows does).
bool SetsVariable(std::wstring_view entry, std::string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::towlower(entry[i]) != static_cast<wchar_t>(std::tolower(static_cast<unsigned char>(name[i])))) {
      return false;
    }
  }
  return true;
}

// Copies the environment block that GetEnvironmentStringsW gives, up to and
// including its final empty entry; with |install_dir| not empty, its entry
// of kInstallDirVariable replaced by one of that value.
bool CopyEnvironment(const std::wstring& install_dir, std::vector<wchar_t>* copy) {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return false;
  copy->clear();
  for (wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    if (!install_dir.empty() && SetsVariable(text, kInstallDirVariable)) continue;
    copy->insert(copy->end(), text.begin(), text.end());
    copy->push_back(L'\0');
  }
  FreeEnvironmentStringsW(block);
  if (!install_dir.empty()) {
    for (const char* c = kInstallDirVariable; *c != '\0'; ++c) copy->push_back(static_cast<wchar_t>(*c));
    copy->push_back(L'=');
    copy->insert(copy->end(), install_dir.begin(), install_dir.end());
    copy->push_back(L'\0');
  }
  // An empty block still holds two terminators.
  if (copy->empty()) copy->push_back(L'\0');
  copy->push_back(L'\0');
  return true;
}

// The reporter's path, command lines and environment; the paths made full,
// the installation folder added to the environment.
int PrepareReporterStart(Installation& installation, const Settings& settings) {
  CrashState& state = installation.state;
  std::wstring& path = installation.reporter_path;
  if (settings.reporter_path.empty()) {
    path = DefaultReporterPath();
  } else if (std::wstring given; Utf8ToWide(settings.reporter_path, &given)) {
    path = FullPath(given);
  } else {
    return ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH;
  }
  std::wstring install_dir;
  if (!settings.install_dir.empty()) {
    if (!Utf8ToWide(settings.install_dir, &install_dir)) return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
    install_dir = FullPath(install_dir);
    if (install_dir.empty() || install_dir.size() > kMaxInstallDirLength) return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  }
  // A quote cannot be part of a file name, nor of a quoted argument 0.
  if (path.empty() || path.find(L'"') != std::wstring::npos) return ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH;
  std::wstring& line = installation.block_command_line;
  line = L"\"" + path + L"\" --";
  for (const char* c = protocol::kSharedBlockSwitch; *c != '\0'; ++c) line += static_cast<wchar_t>(*c);
  line += L'=';
  const std::size_t switch_end = line.size();
  line.resize(switch_end + 16);
  AppendPointer(line.data() + switch_end, reinterpret_cast<std::uintptr_t>(state.mapping));
  if (line.size() + 1 > kMaxCommandLine) return ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH;
  const std::size_t capacity = std::max(line.size() + 1, kArgumentTextCapacity);
  installation.command_line.assign(capacity, L'\0');
  if (!CopyEnvironment(install_dir, &installation.environment)) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;

  state.handoff = settings.handoff;
  state.wait_ms = settings.wait_ms;
  state.crash_info = &installation.crash_info;
  state.reporter_path = path.c_str();
  state.block_command_line = installation.block_command_line.c_str();
  state.command_line = installation.command_line.data();
  state.environment = installation.environment.data();
  state.caller_search = MakeCallerSearch();
  return ZQ_CRASH_CLIENT_OK;
}

void InstallHandlers(Installation& installation) {
  // Best effort: a thread whose stack is too small keeps its guarantee.
  GuaranteeStack();
  g_new_threads_get_guarantee.store(true, std::memory_order_release);
  SetCrashState(&installation.state);
  installation.previous_filter = SetUnhandledExceptionFilter(HandleUnhandledException);
  installation.filter_installed = true;
  const SignalHandler previous = std::signal(SIGABRT, HandleAbortSignal);
  if (previous != SIG_ERR) {
    installation.previous_abort = previous;
    installation.abort_installed = true;
  }
  TakeCrtHooks(&installation.crt_hooks);
  RegisterWerModule(installation.reporter_path, installation.state.wait_ms, &installation.wer);
}

// Puts back what was there before, unless someone has replaced ours since.
void RemoveHandlers(Installation& installation) {
  UnregisterWerModule(&installation.wer);
  GiveBackCrtHooks(installation.crt_hooks);
  if (installation.abort_installed) {
    const SignalHandler current = std::signal(SIGABRT, installation.previous_abort);
    if (current != HandleAbortSignal) std::signal(SIGABRT, current);
  }
  if (installation.filter_installed) {
    const auto current = SetUnhandledExceptionFilter(installation.previous_filter);
    if (current != HandleUnhandledException) SetUnhandledExceptionFilter(current);
  }
  g_new_threads_get_guarantee.store(false, std::memory_order_release);
  SetCrashState(nullptr);
}

}  // namespace

std::unique_ptr<DumpBase> NewDump() { return std::make_unique<Dump>(); }

// The dump's state is the installation's with a release event of its own.
int PrepareDumpState(const InstallationBase& installation, DumpBase& made) {
  Dump& dump = static_cast<Dump&>(made);
  dump.state = static_cast<const Installation&>(installation).state;
  dump.state.event = nullptr;
  dump.state.crash_info = nullptr;
  dump.state.dump_info = dump.crash_info.data();
  dump.state.dump_info_length = dump.crash_info.size();
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  dump.state.event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  return dump.state.event != nullptr ? ZQ_CRASH_CLIENT_OK : ZQ_CRASH_CLIENT_ERROR_EVENT;
}

bool HandOverToReporter(DumpBase& dump, DumpSubjectSource& source) {
  DumpSubject subject;
  return source.Take(&subject) && HandOverDump(static_cast<Dump&>(dump).state, subject.thread, subject.pointers);
}

void RemoveInstallation() {
  std::unique_ptr<Installation> installation(static_cast<Installation*>(std::exchange(g_installation, nullptr)));
  RemoveHandlers(*installation);
}

bool IsInstalled() {
  std::lock_guard lock(g_install_mutex);
  return g_installation != nullptr;
}

}  // namespace zq::client

// The TLS callback: the loader calls the entries of .CRT$XLA to .CRT$XLZ
// that the C run-time's TLS directory spans.
extern "C" __attribute__((section(".CRT$XLQ"), used)) const PIMAGE_TLS_CALLBACK zq_crash_client_thread_callback =
    zq::client::OnThreadEvent;

using zq::client::g_installation;
using zq::client::g_install_mutex;
using zq::client::Installation;

extern "C" {

int zq_crash_client_install(const zq_crash_client_options* options) {
  zq::client::Settings settings;
  if (const int result = zq::client::ReadOptions(options, &settings); result != ZQ_CRASH_CLIENT_OK) return result;
  std::lock_guard lock(g_install_mutex);
  if (g_installation != nullptr) return ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED;
  auto installation = std::make_unique<Installation>();
  int result = zq::client::MakeHandles(installation->state);
  if (result == ZQ_CRASH_CLIENT_OK) result = zq::client::PrepareReporterStart(*installation, settings);
  if (result == ZQ_CRASH_CLIENT_OK) result = zq::client::StartReportingThread(installation->state);
  if (result != ZQ_CRASH_CLIENT_OK) return result;
  installation->dump_reason = zq::client::StringAnnotationNode(zq::client::kDumpReasonAnnotation);
  installation->hang_time = zq::client::StringAnnotationNode(zq::client::kHangTimeAnnotation);
  zq::client::InstallHandlers(*installation);
  g_installation = installation.release();
  zq::client::PublishApplicationAnnotations(settings);
  return ZQ_CRASH_CLIENT_OK;
}

int zq_crash_client_init_thread(void) {
  return zq::client::GuaranteeStack() ? ZQ_CRASH_CLIENT_OK : ZQ_CRASH_CLIENT_ERROR_HANDLER;
}

// RtlCaptureContext keeps this frame: the context stays valid while RunDump
// runs below it.
int zq_crash_client_dump_without_crash(const char* reason) {
  if (reason == nullptr || reason[0] == '\0') return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  // This thread as the reporter will show it: its registers here, its stack
  // from this frame up, as a breakpoint.
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = zq::client::kDumpExceptionCode;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  zq::client::CapturedHere<zq::client::DumpSubjectSource, zq::client::DumpSubject> here(
      {GetCurrentThreadId(), &pointers});
  return zq::client::RunDump(reason, 0, here);
}

}  // extern "C"
