// The frame that called abort(), found from inside the SIGABRT handler, so
// that an abort is reported where the application called it, whether or not
// the walker of its dump has symbols for the C run-time in between.
#ifndef ZQ_CLIENT_ABORT_CALLER_WIN_H_
#define ZQ_CLIENT_ABORT_CALLER_WIN_H_

#include <windows.h>

#include <cstdint>

namespace zq::client {

// The modules whose frames lie between abort()'s caller and the handler:
// the C run-times and the system DLLs that raise signals. Found at install,
// where asking the loader is safe.
struct RunTimeModules {
  static constexpr int kCapacity = 12;
  std::uintptr_t bases[kCapacity] = {};
  int count = 0;

  bool Contains(std::uintptr_t base) const;
};

// The run-time modules loaded now.
RunTimeModules FindRunTimeModules();

// Unwinds |context|, captured in the SIGABRT handler's own frame, by the
// modules' unwind tables, out of the handler and then out of every frame of
// |modules|. On success |context| is the first frame outside them, its
// instruction pointer one byte into the call (so that even a call of abort()
// that ends its function names that function and line), and true is
// returned. False leaves |context| as it was: no unwind data, a frame
// outside every module, or more than a few dozen frames. Takes no lock and
// allocates nothing.
bool UnwindToAbortCaller(const RunTimeModules& modules, CONTEXT* context);

}  // namespace zq::client

#endif  // ZQ_CLIENT_ABORT_CALLER_WIN_H_
