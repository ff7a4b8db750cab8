// The crash signal handler that the host process had before install, given
// the first look at each fault: Node.js on Linux catches WebAssembly's
// out-of-bounds accesses with V8's trap handler behind its own SIGSEGV
// handler, and turns them into a JavaScript RuntimeError. Without this, the
// client's handler, installed after it, would report such a fault as a
// crash and end the process.
#ifndef ZQ_NPM_HOST_TRAPS_H_
#define ZQ_NPM_HOST_TRAPS_H_

namespace zq::npm {

// Remembers the host's handler; call right before the client's install.
void SaveHostTrapHandler();

// Puts a handler in front of the client's that first calls the saved host
// handler: a fault the host handled (it moved the thread's program counter
// to a landing pad) goes on there; any other reaches the client's handler
// with its original context. Nothing when the host had no handler (or on
// Windows, where V8's vectored handler runs before the client's filter).
// Call right after the client's install succeeded. Returns false when
// sigaction failed (the client's handler stays the only one).
bool PutHostTrapHandlerFirst();

}  // namespace zq::npm

#endif  // ZQ_NPM_HOST_TRAPS_H_
