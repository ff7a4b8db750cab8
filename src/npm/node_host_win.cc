// The addon's Node-API imports name NODE.EXE and are delay-loaded: this hook
// hands the delay-load helper the process's own executable instead, which
// exports Node-API whatever its name (node.exe, electron.exe, an
// application's renamed Electron).
#include <windows.h>

#include <delayimp.h>

namespace {

FARPROC WINAPI LoadHostExecutable(unsigned event, PDelayLoadInfo info) {
  if (event != dliNotePreLoadLibrary || lstrcmpiA(info->szDll, "node.exe") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

// Declared extern "C" and not const by mingw-w64's delayimp.h.
PfnDliHook __pfnDliNotifyHook2 = LoadHostExecutable;
