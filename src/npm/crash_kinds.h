// The crashes that crashForTesting makes: each kind a function of its own, so
// that a stack walk of the dump names it.
#ifndef ZQ_NPM_CRASH_KINDS_H_
#define ZQ_NPM_CRASH_KINDS_H_

#include <string_view>

namespace zq::npm {

// Crashes the calling thread in the way |kind| names: "segv" (a write to an
// unmapped address), "abort" (std::abort) or "stack-overflow" (unbounded
// recursion). Returns false, having done nothing, for any other kind.
bool CrashForTesting(std::string_view kind);

}  // namespace zq::npm

#endif  // ZQ_NPM_CRASH_KINDS_H_
