#include "crashreport/reporter_main.h"

#include <span>

#include "config/zq_electron_config.h"
#include "crashreport/command_line_switches.h"
#include "crashreport/crash_handshake.h"
#include "crashreport/logging.h"
#include "platform/handoff.h"

namespace zq {
namespace {

// The steps that run while the crashed application waits, ending with its
// release.
void RunCrashSteps(const CrashHandshake& handshake) {
  platform::SignalEvent(handshake.event_handle);
}

// The steps that run after the hand-off, read or not.
void RunClosingSteps() {}

// Reads the shared block named by the switch and runs the crash steps with
// it; reports a block that cannot be mapped.
void RunSharedBlockHandoff(const std::vector<std::string>& arguments) {
  const NativeHandleValue mapping =
      ParseHandleText(GetSwitchValueASCII(arguments, kSharedBlockSwitch));
  std::optional<platform::ScopedMappedView> view;
  if (mapping != 0) view.emplace(mapping, CrashHandshakeBlock::kSize);
  if (!view || !view->valid()) {
    PrintMessage("error: fail to map shared memory");
    return;
  }
  const CrashHandshakeBlock block = ReadHandshakeBlock(
      std::span<const std::uint8_t, CrashHandshakeBlock::kSize>(view->data(), CrashHandshakeBlock::kSize));
  RunCrashSteps(block.handshake);
}

}  // namespace

int ReporterMain(const std::vector<std::string>& arguments) {
  {
    ConfigStore store;
    store.GetCrashReporterConfig(&GlobalCrashReporterConfig());
  }
  if (arguments.size() >= 2 && std::string_view(arguments[1]).starts_with(kPendingUploadArgument)) {
    return 0;
  }
  const std::string_view argument0 = arguments.empty() ? std::string_view() : arguments[0];
  if (argument0.starts_with(kArgumentHandoffPrefix)) {
    if (const auto handshake = ParseArgumentHandoff(argument0)) RunCrashSteps(*handshake);
  } else {
    RunSharedBlockHandoff(arguments);
  }
  RunClosingSteps();
  return 0;
}

}  // namespace zq
