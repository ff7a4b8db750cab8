// The stacks of one report as Breakpad's minidump_stackwalk finds them: its
// machine-readable output (-m) for modules and frames, and its readable
// output for how each frame was found. The result is kept as JSON beside the
// report (<id>.stacks.json):
//   {"status": "walked" | "failed" | "unavailable",
//    "why": text (not "walked"), "walked_time", "symbols": bool (any frame named),
//    "os", "cpu", "crash": {"reason", "address", "thread"},
//    "modules": [{"code_file", "debug_file", "debug_id", "main"}],
//    "threads": [{"index", "crashed", "frames": [
//        {"module", "offset", "function", "file", "line", "trust"}]}],
//    "truncated": bool}
// The crashed thread comes first. A dump is untrusted input: the text is
// parsed defensively and within kMaxWalkThreads and kMaxWalkFrames.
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

// The stacks described by |machine_readable| (minidump_stackwalk -m) with
// the "Found by" lines of |readable| (its output without -m) as each frame's
// "trust"; status "walked".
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
