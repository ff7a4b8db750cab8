// The stacks of one report as Breakpad's minidump_stackwalk finds them: its
// machine-readable output (-m) for modules and frames, and its readable
// output for how each frame was found. The result is kept as JSON beside the
// report (<id>.stacks.json):
//   {"status": "walked" | "failed" | "unavailable",
//    "why": text (not "walked"), "walked_time", "symbols": bool (any frame named),
//    "os", "os_version", "cpu", "cpu_info", "crash": {"reason", "address", "thread"},
//    "modules": [{"code_file", "version", "debug_file", "debug_id", "main"}],
//    "threads": [{"index", "crashed", "frames": [
//        {"module", "offset", "function", "file", "line", "trust", "scanned_tail"}]}],
//    "truncated": bool}
// "trust" is how the frame was found: "context", "cfi", "frame_pointer",
// "prewalked", "scan", "cfi_scan" (both found by scanning the stack),
// "inline" (inlined into the frame below it) or "unknown"; missing without
// a "Found by" line. "scanned_tail" marks a thread's frames listed after
// its last frame that VouchesForFramesAbove, when one of them was found by
// scanning: they may be wrong (frames found by scanning above a vouching
// frame are not marked).
// The crashed thread comes first. A dump is untrusted input: the text is
// parsed defensively and within kMaxWalkThreads and kMaxWalkFrames, each
// text cut at kMaxWalkTextBytes (see CutText).
#ifndef ZQ_COLLECTOR_STACK_WALK_H_
#define ZQ_COLLECTOR_STACK_WALK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collector/bounded_child.h"

namespace zq::collector {

inline constexpr std::size_t kMaxWalkThreads = 1024;
inline constexpr std::size_t kMaxWalkFrames = 256;
inline constexpr std::size_t kMaxWalkModules = 4096;
inline constexpr std::size_t kMaxWalkTextBytes = 4096;

// True when a frame of |trust| was found by scanning the stack.
bool FoundByScanning(std::string_view trust);
// True when a frame of |trust| vouches for the scanned frames above it: not
// found by scanning nor inlined (a missing or unknown trust claims nothing).
bool VouchesForFramesAbove(std::string_view trust);

// The stacks described by |machine_readable| (minidump_stackwalk -m) with
// the "Found by" lines of |readable| (its output without -m) as each frame's
// "trust" and "scanned_tail"; status "walked".
nlohmann::json ParseStackwalkOutput(std::string_view machine_readable, std::string_view readable);

// A stacks record with |status| ("failed", "unavailable") and |why|.
nlohmann::json StackWalkFailure(std::string_view status, std::string_view why);

// Walks the dump open as |dump| with |stackwalk| (the tool's path) and the
// symbol files of the directory open as |symbols_dir|, each run bounded by
// |limits|. The tool receives both descriptors and reaches them through
// /proc/self/fd: it opens no path that could have been replaced since.
nlohmann::json WalkDump(const std::string& stackwalk, int dump, int symbols_dir, const ChildLimits& limits);

// Where minidump_stackwalk is: |configured| when not empty, else the copy
// scripts/setup installs beside the source tree, else the first on PATH;
// empty when there is none or |configured| is "none". False, with the reason
// in |why|, when |configured| names no executable file.
bool FindStackwalk(const std::string& configured, std::string* path, std::string* why);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_STACK_WALK_H_
