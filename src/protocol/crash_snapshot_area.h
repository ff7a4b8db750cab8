// The crash snapshot area (Linux): a private memfd that the client makes at
// install and the reporter inherits as the hand-off's fourth fd. In its
// crash path the client copies into it what a dump needs when the reporter
// may not trace the crashed process: the crashed thread's siginfo, its
// signal context and FP state, the top of its stack and the process's
// memory map. For the reporter its content is untrusted input.
// Header-only, no OS header.
#ifndef ZQ_PROTOCOL_CRASH_SNAPSHOT_AREA_H_
#define ZQ_PROTOCOL_CRASH_SNAPSHOT_AREA_H_

#include <cstddef>
#include <cstdint>

namespace zq::protocol {

// The fd under which the reporter inherits the area (after the three of
// handoff_block.h); absent when the client could not make one.
inline constexpr int kReporterSnapshotFd = 6;

// "ZQSNAP01", little-endian: the area's first 8 bytes.
inline constexpr std::uint64_t kSnapshotMagic = 0x313050414E53515AULL;
// kSnapshotState: written 0 first and kSnapshotComplete last.
inline constexpr std::uint64_t kSnapshotComplete = 1;

// Byte offsets of the header's fields, 8 bytes each unless said,
// little-endian.
namespace snapshot_offset {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kState = 8;
inline constexpr std::size_t kProcessId = 16;      // 4 bytes
inline constexpr std::size_t kThreadId = 20;       // 4 bytes
inline constexpr std::size_t kEntry = 24;          // AT_ENTRY: locates the main executable
inline constexpr std::size_t kSiginfoLength = 32;  // bytes at kSiginfo
inline constexpr std::size_t kContextLength = 40;  // bytes at kContext
inline constexpr std::size_t kFpStateLength = 48;  // bytes at kFpState
inline constexpr std::size_t kStackAddress = 56;   // where the copied stack began
inline constexpr std::size_t kStackLength = 64;    // bytes at kStack
inline constexpr std::size_t kMapsLength = 72;     // bytes at kMaps
// The sections, each at most the room up to the next.
inline constexpr std::size_t kSiginfo = 256;   // siginfo_t (128 bytes)
inline constexpr std::size_t kContext = 512;   // the ucontext_t's leading part
inline constexpr std::size_t kFpState = 2048;  // the FXSAVE image (512 bytes)
inline constexpr std::size_t kStack = 4096;
inline constexpr std::size_t kMaps = kStack + (64 << 10);
}  // namespace snapshot_offset

// The most stack copied (from the stack pointer less the red zone, never
// past the end of its mapping) and of /proc/self/maps.
inline constexpr std::size_t kSnapshotStackCap = snapshot_offset::kMaps - snapshot_offset::kStack;
inline constexpr std::size_t kSnapshotMapsCap = 256 << 10;
inline constexpr std::size_t kSnapshotAreaSize = snapshot_offset::kMaps + kSnapshotMapsCap;

}  // namespace zq::protocol

#endif  // ZQ_PROTOCOL_CRASH_SNAPSHOT_AREA_H_
