/*
 * Fills a block with the wait time and the reporter's path, publishes its address in a
 * process-wide pointer and registers it with Windows Error Reporting together with the module
 * beside the reporter. The block lives inside the caller's WerRegistration and is passed by
 * address, so that object must stay in place until UnregisterWerModule has run. Unregistering
 * passes the same path and block again.
 */
#include "wer_registration_win.h"

#include <atomic>
#include <cstring>

namespace zq::client {
namespace {

namespace at = protocol::wer_offset;

using RegisterFunction = HRESULT(WINAPI*)(PCWSTR, PVOID);

std::atomic<const void*> g_block{nullptr};

// Looked up at run time, so a system without these functions yields null here rather than an image
// that fails to load. Both functions looked up share one signature.
RegisterFunction WerFunction(const char* name) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 == nullptr ? nullptr
                             : reinterpret_cast<RegisterFunction>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

void StoreU32(std::uint8_t* out, std::uint32_t value) { std::memcpy(out, &value, sizeof value); }

}  // namespace

bool RegisterWerModule(const std::wstring& reporter_path, DWORD wait_ms, WerRegistration* registration) {
  const std::size_t slash = reporter_path.find_last_of(L"\\/");
  // A path of exactly kWerReporterPathUnits is refused too, since its terminator needs a unit.
  if (slash == std::wstring::npos || reporter_path.size() >= protocol::kWerReporterPathUnits) return false;
  registration->module_path = reporter_path.substr(0, slash + 1) + protocol::kWerModuleName;
  std::uint8_t* block = registration->block;
  StoreU32(block + at::kMagic, protocol::kWerRegistrationMagic);
  StoreU32(block + at::kVersion, protocol::kWerRegistrationVersion);
  StoreU32(block + at::kWaitMs, wait_ms);
  // Units are two bytes wide: the 12 units of "C:\app\r.exe" and the terminator take 26 bytes.
  std::memcpy(block + at::kReporterPath, reporter_path.c_str(), 2 * (reporter_path.size() + 1));
  // Published before the module is looked for, so the block can be read even when this function
  // returns false.
  g_block.store(block, std::memory_order_release);
  if (GetFileAttributesW(registration->module_path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  const RegisterFunction register_module = WerFunction("WerRegisterRuntimeExceptionModule");
  registration->registered =
      register_module != nullptr && SUCCEEDED(register_module(registration->module_path.c_str(), block));
  return registration->registered;
}

void UnregisterWerModule(WerRegistration* registration) {
  // Cleared before the registered check, because a failed registration has published its block as
  // well.
  g_block.store(nullptr, std::memory_order_release);
  if (!registration->registered) return;
  if (const RegisterFunction unregister_module = WerFunction("WerUnregisterRuntimeExceptionModule")) {
    unregister_module(registration->module_path.c_str(), registration->block);
  }
  registration->registered = false;
}

const void* CurrentWerRegistrationBlock() { return g_block.load(std::memory_order_acquire); }

}  // namespace zq::client
