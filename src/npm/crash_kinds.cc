#include "npm/crash_kinds.h"

#include <cstdint>
#include <cstdlib>

namespace zq::npm {

namespace {

volatile bool g_keep_recursing = true;

[[gnu::noinline]] std::uint64_t Recurse(std::uint64_t depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (!g_keep_recursing) return 0;
  // Work after the call: no tail call, no loop.
  return Recurse(depth + 1) + static_cast<std::uint64_t>(frame[depth % sizeof frame]);
}

// The barrier after each crash keeps the call from becoming a tail jump, so
// that the function stays a frame of the walk.
[[gnu::noinline]] void CrashWithNullWrite() {
  volatile std::uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void CrashWithAbort() {
  std::abort();
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void CrashWithStackOverflow() {
  Recurse(0);
  asm volatile("" ::: "memory");
}

}  // namespace

bool CrashForTesting(std::string_view kind) {
  if (kind == "segv") {
    CrashWithNullWrite();
  } else if (kind == "abort") {
    CrashWithAbort();
  } else if (kind == "stack-overflow") {
    CrashWithStackOverflow();
  } else {
    return false;
  }
  return true;
}

}  // namespace zq::npm
