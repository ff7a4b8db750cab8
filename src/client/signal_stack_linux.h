// Alternate signal stacks for every thread (Linux): a crash signal, above all
// the SIGSEGV of a stack overflow, is handled on a stack of its own. Threads
// started through pthread_create while the client is installed get one from
// this library's pthread_create, which the dynamic linker binds ahead of the
// C library's; other threads call zq_crash_client_init_thread.
#ifndef ZQ_CLIENT_SIGNAL_STACK_LINUX_H_
#define ZQ_CLIENT_SIGNAL_STACK_LINUX_H_

#include <cstddef>

namespace zq::client {

// Bytes of every alternate stack that the client makes, a guard page below
// not counted: at least 128 KiB and four times the system's SIGSTKSZ, whole
// pages. The handler runs no recursion, no variable-length arrays and no
// library code, so its depth is fixed: its deepest path, the kernel's signal
// frame with AVX-512 state included, took 6.2 KiB (Debug build, x86-64;
// 6.4 KiB with AddressSanitizer), measured as the high-water mark of a
// crashed thread's alternate stack while the handler waited; the rest is
// margin for other compilers' frames and larger register files. Overflowing it faults on the guard page, and the
// kernel ends the process (the crash signals are blocked in the handler).
std::size_t SignalStackSize();

// Gives the calling thread an alternate signal stack of SignalStackSize()
// bytes unless it has one at least that large. The stack is the thread's
// until it ends: a thread-specific key's destructor then frees it. Returns
// ZQ_CRASH_CLIENT_OK, ERROR_OUT_OF_MEMORY or ERROR_HANDLER (sigaltstack or
// the key refused; also when the thread runs on its alternate stack now).
int GiveThreadSignalStack();

// Whether threads started from now on get an alternate stack at their start
// (set by install, cleared by uninstall).
void SetNewThreadsGetSignalStacks(bool enabled);

}  // namespace zq::client

#endif  // ZQ_CLIENT_SIGNAL_STACK_LINUX_H_
