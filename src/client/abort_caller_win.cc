#include "abort_caller_win.h"

namespace zq::client {
namespace {

// The C run-times of MSVC and mingw-w64, and the system DLLs a raise() may
// pass through.
constexpr const wchar_t* kRunTimeNames[] = {
    L"ucrtbase.dll",     L"ucrtbased.dll",     L"msvcrt.dll",   L"vcruntime140.dll",
    L"vcruntime140d.dll", L"vcruntime140_1.dll", L"msvcp140.dll", L"ntdll.dll",
    L"kernelbase.dll",   L"kernel32.dll"};
static_assert(sizeof kRunTimeNames / sizeof kRunTimeNames[0] <= RunTimeModules::kCapacity);

// Frames unwound at most: the handler, raise(), abort() and the run-time's
// own helpers take a handful.
constexpr int kMaxFrames = 32;

// One frame up from |frame| in the image at |base|: by its unwind data, or,
// for a leaf function, which has none, by the return address at the stack
// pointer.
bool UnwindOnce(CONTEXT* frame) {
  DWORD64 base = 0;
  PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(frame->Rip, &base, nullptr);
  if (function == nullptr) {
    if (frame->Rsp == 0 || (frame->Rsp & 7) != 0) return false;
    frame->Rip = *reinterpret_cast<const DWORD64*>(frame->Rsp);
    frame->Rsp += 8;
  } else {
    void* handler_data = nullptr;
    DWORD64 establisher_frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, frame->Rip, function, frame, &handler_data, &establisher_frame,
                     nullptr);
  }
  return frame->Rip != 0;
}

}  // namespace

bool RunTimeModules::Contains(std::uintptr_t base) const {
  for (int i = 0; i < count; ++i) {
    if (bases[i] == base) return true;
  }
  return false;
}

RunTimeModules FindRunTimeModules() {
  RunTimeModules modules;
  for (const wchar_t* name : kRunTimeNames) {
    if (HMODULE module = GetModuleHandleW(name)) modules.bases[modules.count++] = reinterpret_cast<std::uintptr_t>(module);
  }
  return modules;
}

bool UnwindToAbortCaller(const RunTimeModules& modules, CONTEXT* context) {
  CONTEXT frame = *context;
  for (int i = 0; i < kMaxFrames; ++i) {
    if (!UnwindOnce(&frame)) return false;
    void* base = nullptr;
    if (RtlPcToFileHeader(reinterpret_cast<void*>(frame.Rip), &base) == nullptr) return false;
    if (modules.Contains(reinterpret_cast<std::uintptr_t>(base))) continue;
    frame.Rip -= 1;
    *context = frame;
    return true;
  }
  return false;
}

}  // namespace zq::client
