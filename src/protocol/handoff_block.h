// The crash hand-off between an application's crash client and the reporter:
// the only contract between the two processes, written once for both sides.
// Header-only, no OS header: the client library includes it without pulling
// in anything of the reporter's.
#ifndef ZQ_PROTOCOL_HANDOFF_BLOCK_H_
#define ZQ_PROTOCOL_HANDOFF_BLOCK_H_

#include <cstddef>

namespace zq::protocol {

// The shared block that the switch names: little-endian, 64-bit layout.
inline constexpr std::size_t kHandoffBlockSize = 56;

// Byte offsets of the block's fields; each is 8 bytes wide unless said.
namespace handoff_offset {
inline constexpr std::size_t kReserved = 0;           // written as 0, never read
inline constexpr std::size_t kEvent = 8;              // the release event's handle (Linux: eventfd)
inline constexpr std::size_t kProcess = 16;           // the crashed process's handle (Linux: pidfd)
inline constexpr std::size_t kProcessId = 24;         // 4 bytes
inline constexpr std::size_t kThreadId = 28;          // 4 bytes
inline constexpr std::size_t kExceptionPointers = 32;  // an address in the crashed process
inline constexpr std::size_t kCrashInfoAddress = 40;  // an address in the crashed process; 0: none
inline constexpr std::size_t kCrashInfoLength = 48;   // bytes at that address; 0: none
}  // namespace handoff_offset

// Linux: the fd numbers under which the reporter inherits the hand-off.
inline constexpr int kReporterProcessFd = 3;  // pidfd of the crashed process
inline constexpr int kReporterEventFd = 4;    // eventfd of the release
inline constexpr int kReporterBlockFd = 5;    // memfd of the block

// Argument 0 of the argument hand-off begins with this, followed by
// "%u:%u:%p:%p:%p": process id, thread id, process handle, event handle,
// exception pointers.
inline constexpr char kArgumentHandoffPrefix[] = "/crash:";
// The switch ("--" kSharedBlockSwitch "=" handle) that names the block.
inline constexpr char kSharedBlockSwitch[] = "zq-crash-reporter";
// Argument 1 beginning with this selects the pending-dump upload.
inline constexpr char kPendingUploadArgument[] = "/crashpad_upload";

}  // namespace zq::protocol

#endif  // ZQ_PROTOCOL_HANDOFF_BLOCK_H_
