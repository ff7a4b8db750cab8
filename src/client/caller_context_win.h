// The frame that a fatal error of the C run-time or of C++ was raised from
// (a call of abort(), of a C run-time function with an invalid parameter, of
// a pure virtual function, of std::terminate, or a throw that no handler
// catches), found from inside the handler, so that the crash is reported
// where the application made it, whether or not the walker of its dump has
// symbols for the run-time in between.
#ifndef ZQ_CLIENT_CALLER_CONTEXT_WIN_H_
#define ZQ_CLIENT_CALLER_CONTEXT_WIN_H_

#include <windows.h>

#include <cstdint>

namespace zq::client {

// What a search passes over: the frames of the C run-times and of the system
// DLLs that raise signals (by module), and the frames up to the last call of
// one of |entries| (by function: std::terminate and the C++ throws, which
// the application's own image may hold). Made at install, where asking the
// loader is safe.
struct CallerSearch {
  static constexpr int kModuleCapacity = 12;
  static constexpr int kEntryCapacity = 4;
  std::uintptr_t modules[kModuleCapacity] = {};
  int module_count = 0;
  std::uintptr_t entries[kEntryCapacity] = {};  // functions' first bytes
  int entry_count = 0;
};

// The run-time modules loaded now, and the functions of the C++ run-time
// linked with the client whose callers are wanted.
CallerSearch MakeCallerSearch();

// Unwinds |context|, captured in the handler's innermost frame, by the
// modules' unwind tables: past its first |own_frames| frames (the handler's
// own), past every frame up to the last one of |search|'s entries within
// the first few dozen, then past the run-time's modules. On success
// |context| is that first frame, its instruction pointer one byte into the
// call (so that even a call that ends its function names that function and
// line), and true is returned. False leaves |context| as it was: no such
// frame among the first few dozen, before the walk ends (no unwind data, a
// frame outside every module or outside this thread's stack). Reads only
// this thread's stack; takes no lock and allocates nothing.
bool UnwindToCaller(const CallerSearch& search, int own_frames, CONTEXT* context);

}  // namespace zq::client

#endif  // ZQ_CLIENT_CALLER_CONTEXT_WIN_H_
