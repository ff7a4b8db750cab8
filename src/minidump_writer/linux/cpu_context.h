// Thread contexts in the minidump's AMD64 layout, from ptrace or from the
// ucontext of a crash signal.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_CPU_CONTEXT_H_
#define ZQ_MINIDUMP_WRITER_LINUX_CPU_CONTEXT_H_

#include <sys/user.h>

#include <cstdint>
#include <optional>
#include <span>

#include "minidump/minidump_format.h"

namespace zq::platform::dump {
class ProcessMemory;
class MappingTable;
}  // namespace zq::platform::dump

namespace zq::minidump_writer::dump {

// The process readers of the platform layer.
using namespace platform::dump;

// The context of a thread stopped by ptrace. Without |fpregs| the context
// has no floating-point state (its flag is cleared).
minidump::ContextAmd64 ContextFromPtrace(const user_regs_struct& regs,
                                         const user_fpregs_struct* fpregs);

// The crash signal as the crashed process's handler received it.
struct CrashSignal {
  int signal_number = 0;
  int code = 0;                      // si_code
  std::uint64_t fault_address = 0;   // si_addr
  minidump::ContextAmd64 context{};  // the registers at the crash
};

// The address the crash is reported at: si_addr for the signals whose
// kernel-generated siginfo carries a fault address (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTRAP with si_code > 0), else the instruction pointer.
std::uint64_t CrashAddress(const CrashSignal& crash);

// The crash signal from copies of its frame: |siginfo| (a siginfo_t),
// |context| (the leading part of a ucontext_t up to its signal mask) and
// |fxsave| (the FXSAVE image; empty: none, the floating-point flag is then
// cleared). nullopt when a part is too short or the signal number makes no
// sense. The context's FP pointer is not followed.
std::optional<CrashSignal> CrashSignalFromFrame(std::span<const std::uint8_t> siginfo,
                                                std::span<const std::uint8_t> context,
                                                std::span<const std::uint8_t> fxsave);

// Reads the 16-byte record at |record_address| (the addresses of the
// siginfo_t and of the ucontext_t, little-endian u64 each), the siginfo, the
// ucontext's general registers and the FXSAVE image that it points to. Each
// address comes from the crashed process: it is checked against |mappings|
// before it is read. nullopt when the record, the siginfo or the registers
// cannot be read or make no sense; a missing FP image only clears the
// context's floating-point flag.
std::optional<CrashSignal> ReadCrashSignal(ProcessMemory& memory, const MappingTable& mappings,
                                           std::uint64_t record_address);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_CPU_CONTEXT_H_
