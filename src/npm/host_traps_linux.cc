#include "npm/host_traps.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace zq::npm {

namespace {

struct sigaction g_host{};
struct sigaction g_client{};
struct sigaction g_front{};

std::uintptr_t ProgramCounter(void* context) {
  const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
#error "the program counter of this architecture's ucontext_t"
#endif
}

// Async-signal-safe: sigaction, sigtimedwait and the two handlers only.
void HandleFault(int signal, siginfo_t* info, void* context) {
  const std::uintptr_t faulted_at = ProgramCounter(context);
  g_host.sa_sigaction(signal, info, context);
  struct sigaction now{};
  sigaction(SIGSEGV, nullptr, &now);
  const bool replaced = now.sa_sigaction != HandleFault;
  // Handled: the host resumes the thread elsewhere, its action unchanged.
  if (!replaced && ProgramCounter(context) != faulted_at) return;
  if (replaced) {
    // Node's fall-back (default action, then raise) or V8's own (its
    // predecessor restored): this handler back in place, and the raised
    // signal, pending while it runs, taken.
    sigaction(SIGSEGV, &g_front, nullptr);
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    const timespec now_only{0, 0};
    sigtimedwait(&segv, nullptr, &now_only);
  }
  g_client.sa_sigaction(signal, info, context);
}

}  // namespace

void SaveHostTrapHandler() {
  sigaction(SIGSEGV, nullptr, &g_host);
}

bool PutHostTrapHandlerFirst() {
  if ((g_host.sa_flags & SA_SIGINFO) == 0 || g_host.sa_handler == SIG_DFL || g_host.sa_handler == SIG_IGN)
    return true;
  if (sigaction(SIGSEGV, nullptr, &g_client) != 0 || (g_client.sa_flags & SA_SIGINFO) == 0) return false;
  g_front = g_client;
  g_front.sa_sigaction = HandleFault;
  return sigaction(SIGSEGV, &g_front, nullptr) == 0;
}

}  // namespace zq::npm
