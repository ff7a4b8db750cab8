#include "crash_handler_win.h"

#include <atomic>
#include <bit>

// Everything below runs in a crashed process: no allocation, no C run-time
// calls, only Win32 calls on memory made at install. The filter itself only
// signals and waits, which fits in the stack that an overflow leaves.

namespace zq::client {
namespace {

static_assert(std::endian::native == std::endian::little, "the hand-off is little-endian");

// Time for the reporting thread to start the reporter, on top of the wait
// for its release.
constexpr DWORD kStartAllowanceMs = 30000;

std::atomic<CrashState*> g_state{nullptr};
// The id of the thread handling a crash, with kDumpMark for a dump; 0 while
// none is.
std::atomic<std::uint64_t> g_handling_thread{0};
constexpr std::uint64_t kDumpMark = std::uint64_t{1} << 40;
// How often a crash during a dump asks whether the dump is over.
constexpr DWORD kDumpPollMs = 10;

void StoreLittleEndian(std::uint8_t* out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t HandleValue(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// Fills the block and the command line for a crash of |thread| with the
// crash information |text|.
void DescribeCrash(CrashState& state, DWORD thread, EXCEPTION_POINTERS* pointers, CrashInfoBuffer::View text) {
  namespace at = protocol::handoff_offset;
  std::uint8_t* block = state.block;
  StoreLittleEndian(block + at::kReserved, 0, 8);
  StoreLittleEndian(block + at::kEvent, HandleValue(state.event), 8);
  StoreLittleEndian(block + at::kProcess, HandleValue(state.process), 8);
  StoreLittleEndian(block + at::kProcessId, state.pid, 4);
  StoreLittleEndian(block + at::kThreadId, thread, 4);
  StoreLittleEndian(block + at::kExceptionPointers, reinterpret_cast<std::uintptr_t>(pointers), 8);
  StoreLittleEndian(block + at::kCrashInfoAddress, reinterpret_cast<std::uintptr_t>(text.data), 8);
  StoreLittleEndian(block + at::kCrashInfoLength, text.length, 8);

  wchar_t* out = state.command_line;
  if (state.handoff == ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT) {
    for (const char* c = protocol::kArgumentHandoffPrefix; *c != '\0'; ++c) *out++ = static_cast<wchar_t>(*c);
    out = AppendDecimal(out, state.pid);
    *out++ = L':';
    out = AppendDecimal(out, thread);
    *out++ = L':';
    out = AppendPointer(out, HandleValue(state.process));
    *out++ = L':';
    out = AppendPointer(out, HandleValue(state.event));
    *out++ = L':';
    out = AppendPointer(out, reinterpret_cast<std::uintptr_t>(pointers));
  } else {
    for (const wchar_t* c = state.block_command_line; *c != L'\0'; ++c) *out++ = *c;
  }
  *out = L'\0';
}

// Starts the reporter, which inherits the three handles, and waits until it
// sets the event, exits, or the time is up; true when the event is set.
bool StartAndWait(CrashState& state) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION reporter{};
  if (!CreateProcessW(state.reporter_path, state.command_line, nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, state.environment, nullptr, &startup, &reporter)) {
    return false;
  }
  CloseHandle(reporter.hThread);
  const HANDLE waits[2] = {state.event, reporter.hProcess};
  WaitForMultipleObjects(2, waits, FALSE, state.wait_ms);
  CloseHandle(reporter.hProcess);
  return WaitForSingleObject(state.event, 0) == WAIT_OBJECT_0;
}

void Report(CrashState& state, DWORD thread, EXCEPTION_POINTERS* pointers) {
  DescribeCrash(state, thread, pointers, state.crash_info->Freeze());
  StartAndWait(state);
}

}  // namespace

wchar_t* AppendDecimal(wchar_t* out, std::uint32_t value) {
  wchar_t digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

wchar_t* AppendPointer(wchar_t* out, std::uint64_t value) {
  for (int shift = 60; shift >= 0; shift -= 4) *out++ = L"0123456789ABCDEF"[(value >> shift) & 0xF];
  return out;
}

DWORD WINAPI RunReportingThread(void* parameter) {
  CrashState& state = *static_cast<CrashState*>(parameter);
  WaitForSingleObject(state.request, INFINITE);
  if (!state.quit) Report(state, state.crashed_thread, state.pointers);
  SetEvent(state.done);
  return 0;
}

void SetCrashState(CrashState* state) { g_state.store(state, std::memory_order_release); }

LONG WINAPI HandleUnhandledException(EXCEPTION_POINTERS* pointers) {
  CrashState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD thread = GetCurrentThreadId();
  // A crash while reporting ends the reporting thread, which ends the crashed
  // thread's wait: the process dies of the first exception.
  if (thread == state->reporting_thread_id) ExitThread(0);
  const DWORD bound = state->wait_ms < INFINITE - kStartAllowanceMs ? state->wait_ms + kStartAllowanceMs : INFINITE;
  for (DWORD waited = 0;; waited += kDumpPollMs) {
    std::uint64_t expected = 0;
    if (g_handling_thread.compare_exchange_strong(expected, thread)) break;
    const bool own = (expected & ~kDumpMark) == thread;
    const bool dump = (expected & kDumpMark) != 0;
    // Another thread's crash is being reported: let it finish; its exception
    // ends the process. A crash within the filter, or during this thread's
    // own dump, goes on at once.
    if (!own && !dump) WaitForSingleObject(state->done, bound);
    if (own || !dump || waited >= bound) return EXCEPTION_CONTINUE_SEARCH;
    Sleep(kDumpPollMs);
  }
  state->crashed_thread = thread;
  state->pointers = pointers;
  SetEvent(state->request);
  // Also ends when the reporting thread is gone (process shutdown).
  const HANDLE waits[2] = {state->done, state->reporting_thread};
  WaitForMultipleObjects(2, waits, FALSE, bound);
  return EXCEPTION_CONTINUE_SEARCH;
}

bool BeginDump() {
  std::uint64_t expected = 0;
  return g_handling_thread.compare_exchange_strong(expected, GetCurrentThreadId() | kDumpMark);
}

void EndDump() { g_handling_thread.store(0, std::memory_order_release); }

bool HandOverDump(CrashState& state, DWORD thread, EXCEPTION_POINTERS* pointers) {
  DescribeCrash(state, thread, pointers, {state.dump_info, state.dump_info_length});
  return StartAndWait(state);
}

// Not inlined: the context captured is this function's own frame, which the
// unwind starts from.
__attribute__((noinline)) void ReportFromCaller(DWORD code, int own_frames) {
  CONTEXT context{};
  RtlCaptureContext(&context);
  if (const CrashState* state = g_state.load(std::memory_order_acquire)) {
    UnwindToCaller(state->caller_search, own_frames, &context);
  }
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  HandleUnhandledException(&pointers);
}

__attribute__((noinline)) void HandleAbortSignal(int) {
  ReportFromCaller(kAbortExceptionCode, kHandlerOwnFrames);
}

}  // namespace zq::client
