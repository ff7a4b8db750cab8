// The crash hand-off from the application: the "/crash:" argument and the
// 56-byte shared block.
#ifndef ZQ_HANDOFF_CRASH_HANDSHAKE_H_
#define ZQ_HANDOFF_CRASH_HANDSHAKE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/platform_native.h"
#include "protocol/handoff_block.h"

namespace zq {

// Prefix of argument 0 that carries the argument hand-off.
inline constexpr std::string_view kArgumentHandoffPrefix = protocol::kArgumentHandoffPrefix;
// Prefix of argument 1 that selects the pending-dump upload.
inline constexpr std::string_view kPendingUploadArgument = protocol::kPendingUploadArgument;
// Switch whose value names the mapping of the shared block.
inline constexpr std::string_view kSharedBlockSwitch = protocol::kSharedBlockSwitch;

// One crash as handed over, whichever form carried it.
struct CrashHandshake {
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  NativeHandleValue process_handle = 0;
  NativeHandleValue event_handle = 0;
  std::uint64_t exception_pointers = 0;  // address inside the crashed process
};

// The shared block's fields (layout in protocol/handoff_block.h).
struct CrashHandshakeBlock {
  static constexpr std::size_t kSize = protocol::kHandoffBlockSize;

  CrashHandshake handshake;
  std::uint64_t crash_info_address = 0;  // 0: none
  std::uint64_t crash_info_length = 0;   // 0: none
};

// Reads "%u:%u:%p:%p:%p" from the text after "/crash:" in |argument0| (which
// must begin with it): process id and thread id in decimal, the two handles
// and the exception pointers in hexadecimal. nullopt unless all five fields
// convert; text after the fifth is ignored.
std::optional<CrashHandshake> ParseArgumentHandoff(std::string_view argument0);

// The handle that the switch value names, read as "%p"; 0 when it does not
// scan.
NativeHandleValue ParseHandleText(std::string_view text);

// Decodes the block's fields from its 56 bytes; offset 0 is not read.
CrashHandshakeBlock ReadHandshakeBlock(std::span<const std::uint8_t, CrashHandshakeBlock::kSize> bytes);

}  // namespace zq

#endif  // ZQ_HANDOFF_CRASH_HANDSHAKE_H_
