// The client's registration of the runtime exception module with Windows
// Error Reporting: the block that WER hands to the module after a crash
// that no handler in the process saw (protocol/wer_registration.h), made
// and registered at install, unregistered at uninstall.
#ifndef ZQ_CLIENT_WER_REGISTRATION_WIN_H_
#define ZQ_CLIENT_WER_REGISTRATION_WIN_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "protocol/wer_registration.h"

namespace zq::client {

struct WerRegistration {
  alignas(16) std::uint8_t block[protocol::kWerRegistrationSize] = {};
  std::wstring module_path;
  bool registered = false;
};

// Fills |registration|'s block for the reporter at |reporter_path| (absolute)
// and registers the module beside it (protocol::kWerModuleName) with WER.
// Nothing is registered when the module is not there, the path does not fit
// the block, or the system has no runtime exception modules (before Windows
// 7; Wine): false then, and the crashes only WER sees go to WER alone.
bool RegisterWerModule(const std::wstring& reporter_path, DWORD wait_ms, WerRegistration* registration);

// Unregisters what RegisterWerModule registered.
void UnregisterWerModule(WerRegistration* registration);

// The block of the current registration (for tests that play WER's part),
// null when none is filled.
const void* CurrentWerRegistrationBlock();

}  // namespace zq::client

#endif  // ZQ_CLIENT_WER_REGISTRATION_WIN_H_
