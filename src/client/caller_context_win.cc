#include "caller_context_win.h"

#include <cxxabi.h>

#include <exception>

namespace zq::client {
namespace {

// The C run-times of MSVC and mingw-w64, and the system DLLs a raise() may
// pass through.
constexpr const wchar_t* kRunTimeNames[] = {
    L"ucrtbase.dll",      L"ucrtbased.dll",      L"msvcrt.dll",   L"vcruntime140.dll",
    L"vcruntime140d.dll", L"vcruntime140_1.dll", L"msvcp140.dll", L"ntdll.dll",
    L"kernelbase.dll",    L"kernel32.dll"};
static_assert(sizeof kRunTimeNames / sizeof kRunTimeNames[0] <= CallerSearch::kModuleCapacity);

// Frames unwound at most: the handler, the run-time's raise, abort,
// terminate and throw machinery take a handful; an entry's frame is looked
// for among these.
constexpr int kMaxFrames = 32;

// The first byte of the function that holds |address|, 0 when no unwind
// table covers it.
std::uintptr_t FunctionStart(DWORD64 address) {
  DWORD64 base = 0;
  const PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(address, &base, nullptr);
  return function == nullptr ? 0 : static_cast<std::uintptr_t>(base + function->BeginAddress);
}

// One frame up from |frame|: by its function's unwind data, or, for a leaf
// function, which has none, by the return address at the stack pointer,
// read only inside this thread's stack [|low|, |high|).
bool UnwindOnce(CONTEXT* frame, DWORD64 low, DWORD64 high) {
  DWORD64 base = 0;
  PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(frame->Rip, &base, nullptr);
  if (function == nullptr) {
    if (frame->Rsp < low || frame->Rsp > high - 8 || (frame->Rsp & 7) != 0) return false;
    frame->Rip = *reinterpret_cast<const DWORD64*>(frame->Rsp);
    frame->Rsp += 8;
  } else {
    void* handler_data = nullptr;
    DWORD64 establisher_frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, frame->Rip, function, frame, &handler_data, &establisher_frame,
                     nullptr);
  }
  return frame->Rip != 0 && frame->Rsp >= low && frame->Rsp < high;
}

bool IsEntry(const CallerSearch& search, DWORD64 address) {
  const std::uintptr_t start = FunctionStart(address);
  for (int i = 0; start != 0 && i < search.entry_count; ++i) {
    if (search.entries[i] == start) return true;
  }
  return false;
}

bool IsRunTimeModule(const CallerSearch& search, const void* base) {
  for (int i = 0; i < search.module_count; ++i) {
    if (search.modules[i] == reinterpret_cast<std::uintptr_t>(base)) return true;
  }
  return false;
}

}  // namespace

CallerSearch MakeCallerSearch() {
  CallerSearch search;
  for (const wchar_t* name : kRunTimeNames) {
    if (HMODULE module = GetModuleHandleW(name)) {
      search.modules[search.module_count++] = reinterpret_cast<std::uintptr_t>(module);
    }
  }
  const void* const entries[] = {reinterpret_cast<const void*>(&std::terminate),
                                 reinterpret_cast<const void*>(&__cxxabiv1::__cxa_throw),
                                 reinterpret_cast<const void*>(&__cxxabiv1::__cxa_rethrow)};
  for (const void* entry : entries) {
    if (const std::uintptr_t start = FunctionStart(reinterpret_cast<DWORD64>(entry))) {
      search.entries[search.entry_count++] = start;
    }
  }
  return search;
}

bool UnwindToCaller(const CallerSearch& search, int own_frames, CONTEXT* context) {
  // The thread's information block, whose Self field lies at gs:0x30 on
  // x86-64 (what NtCurrentTeb reads).
  const NT_TIB* tib = nullptr;
  asm("movq %%gs:0x30, %0" : "=r"(tib));
  const DWORD64 low = reinterpret_cast<DWORD64>(tib->StackLimit);
  const DWORD64 high = reinterpret_cast<DWORD64>(tib->StackBase);
  // One pass: the first frame past the handler's own and the run-time's
  // frames is the candidate, until a frame of an entry (std::terminate, a
  // throw) shows that the frames so far were the C++ run-time's machinery.
  CONTEXT frame = *context;
  bool found = false;
  CONTEXT caller;
  for (int number = 1; number <= kMaxFrames && UnwindOnce(&frame, low, high); ++number) {
    void* base = nullptr;
    if (RtlPcToFileHeader(reinterpret_cast<void*>(frame.Rip), &base) == nullptr) break;  // outside every module
    if (number < own_frames) continue;
    if (IsEntry(search, frame.Rip)) {
      found = false;
    } else if (!found && !IsRunTimeModule(search, base)) {
      caller = frame;
      found = true;
    }
  }
  if (!found) return false;
  caller.Rip -= 1;
  *context = caller;
  return true;
}

}  // namespace zq::client
