/*
 * Builds the dump's register contexts from two sources: the register structs of a ptrace-stopped
 * thread, and the siginfo, ucontext and FXSAVE image of a crash signal. ReadCrashSignal follows
 * addresses in the crashed process, copies each part into locals and passes them to
 * CrashSignalFromFrame, which does the decoding and also accepts copies obtained another way. The
 * context flags tell a reader which register groups were filled, so missing floating-point state
 * leaves the rest usable. CrashAddress works on the decoded signal. No state is kept between
 * calls.
 */
#include "minidump_writer/linux/cpu_context.h"

#include <signal.h>
#include <sys/ucontext.h>

#include <cstddef>
#include <cstring>
#include <span>

#include "platform/linux/proc_maps.h"
#include "platform/linux/process_memory.h"

#if !defined(__x86_64__)
#error "The Linux minidump writer records x86-64 (AMD64) contexts only."
#endif

namespace zq::minidump_writer::dump {
namespace {

using minidump::ContextAmd64;

// SetFloatingPoint copies either source bytewise at the size of the minidump's save area, so a
// size mismatch would read past the source or lose its tail.
static_assert(sizeof(user_fpregs_struct) == sizeof(minidump::XmmSaveArea32));
static_assert(sizeof(_libc_fpstate) == sizeof(minidump::XmmSaveArea32));

// The leading fields of ucontext_t that the kernel's signal frame and glibc's type
// share: flags, link, stack and mcontext (glibc's signal mask is larger than
// the kernel's and is not read).
constexpr std::size_t kUcontextReadSize = offsetof(ucontext_t, uc_sigmask);
constexpr std::size_t kSiginfoSize = sizeof(siginfo_t);

// |fxsave| must have a whole save area readable. The caller sets the floating-point flag.
void SetFloatingPoint(ContextAmd64* context, const void* fxsave) {
  std::memcpy(&context->flt_save, fxsave, sizeof context->flt_save);
  // MXCSR is stored twice in the context, so both copies are kept equal.
  context->mx_csr = context->flt_save.mx_csr;
}

std::uint64_t ReadU64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  // From the last byte down, so the first ends up lowest: 34 12 and six zeros give 0x12, then
  // 0x1234.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

ContextAmd64 ContextFromPtrace(const user_regs_struct& regs, const user_fpregs_struct* fpregs) {
  ContextAmd64 c{};
  c.context_flags = minidump::kContextAmd64Control | minidump::kContextAmd64Integer |
                    minidump::kContextAmd64Segments;
  c.rax = regs.rax, c.rcx = regs.rcx, c.rdx = regs.rdx, c.rbx = regs.rbx;
  c.rsp = regs.rsp, c.rbp = regs.rbp, c.rsi = regs.rsi, c.rdi = regs.rdi;
  c.r8 = regs.r8, c.r9 = regs.r9, c.r10 = regs.r10, c.r11 = regs.r11;
  c.r12 = regs.r12, c.r13 = regs.r13, c.r14 = regs.r14, c.r15 = regs.r15;
  c.rip = regs.rip;
  c.eflags = static_cast<std::uint32_t>(regs.eflags);
  // ptrace hands selectors out in 64-bit slots; only the low 16 bits are meaningful.
  c.seg_cs = static_cast<std::uint16_t>(regs.cs), c.seg_ss = static_cast<std::uint16_t>(regs.ss);
  c.seg_ds = static_cast<std::uint16_t>(regs.ds), c.seg_es = static_cast<std::uint16_t>(regs.es);
  c.seg_fs = static_cast<std::uint16_t>(regs.fs), c.seg_gs = static_cast<std::uint16_t>(regs.gs);
  if (fpregs != nullptr) {
    SetFloatingPoint(&c, fpregs);
    c.context_flags |= minidump::kContextAmd64FloatingPoint;
  }
  return c;
}

std::uint64_t CrashAddress(const CrashSignal& crash) {
  const int s = crash.signal_number;
  // A SIGSEGV sent by kill() has code 0, and its siginfo holds the sender's ids where a fault's
  // has the address, so the instruction pointer is reported.
  const bool faults = s == SIGSEGV || s == SIGBUS || s == SIGILL || s == SIGFPE || s == SIGTRAP;
  return faults && crash.code > 0 ? crash.fault_address : crash.context.rip;
}

std::optional<CrashSignal> CrashSignalFromFrame(std::span<const std::uint8_t> siginfo,
                                                std::span<const std::uint8_t> context,
                                                std::span<const std::uint8_t> fxsave) {
  siginfo_t info{};
  ucontext_t uc{};
  if (siginfo.size() < kSiginfoSize || context.size() < kUcontextReadSize) return std::nullopt;
  // Copied rather than cast, since the spans' bytes need not be aligned for these types.
  std::memcpy(&info, siginfo.data(), kSiginfoSize);
  std::memcpy(&uc, context.data(), kUcontextReadSize);
  if (info.si_signo <= 0 || info.si_signo > SIGRTMAX) return std::nullopt;
  CrashSignal crash;
  crash.signal_number = info.si_signo;
  crash.code = info.si_code;
  crash.fault_address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  const greg_t* g = uc.uc_mcontext.gregs;
  ContextAmd64& c = crash.context;
  c.context_flags = minidump::kContextAmd64Control | minidump::kContextAmd64Integer |
                    minidump::kContextAmd64Segments;
  c.rax = g[REG_RAX], c.rcx = g[REG_RCX], c.rdx = g[REG_RDX], c.rbx = g[REG_RBX];
  c.rsp = g[REG_RSP], c.rbp = g[REG_RBP], c.rsi = g[REG_RSI], c.rdi = g[REG_RDI];
  c.r8 = g[REG_R8], c.r9 = g[REG_R9], c.r10 = g[REG_R10], c.r11 = g[REG_R11];
  c.r12 = g[REG_R12], c.r13 = g[REG_R13], c.r14 = g[REG_R14], c.r15 = g[REG_R15];
  c.rip = g[REG_RIP];
  c.eflags = static_cast<std::uint32_t>(g[REG_EFL]);
  // cs, gs, fs and ss, 16 bits each from the low end.
  const auto segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  // For example, 0x002b000000000033 gives cs 0x33, gs 0, fs 0 and ss 0x2b. The word has no ds or
  // es, which stay zero.
  c.seg_cs = static_cast<std::uint16_t>(segments);
  c.seg_gs = static_cast<std::uint16_t>(segments >> 16);
  c.seg_fs = static_cast<std::uint16_t>(segments >> 32);
  c.seg_ss = static_cast<std::uint16_t>(segments >> 48);

  // A short image counts as none; it is never copied in part.
  if (fxsave.size() >= sizeof(_libc_fpstate)) {
    SetFloatingPoint(&c, fxsave.data());
    c.context_flags |= minidump::kContextAmd64FloatingPoint;
  }
  return crash;
}

std::optional<CrashSignal> ReadCrashSignal(ProcessMemory& memory, const MappingTable& mappings,
                                           std::uint64_t record_address) {
  unsigned char record[16];
  if (!mappings.IsDumpableRange(record_address, sizeof record) ||
      !memory.ReadExactly(record_address, record, sizeof record))
    return std::nullopt;
  const std::uint64_t siginfo_address = ReadU64(record);
  const std::uint64_t ucontext_address = ReadU64(record + 8);

  siginfo_t info{};
  // A genuine siginfo_t is aligned, so a misaligned address is rejected before any read.
  if (siginfo_address % alignof(siginfo_t) != 0 ||
      !mappings.IsDumpableRange(siginfo_address, kSiginfoSize) ||
      !memory.ReadExactly(siginfo_address, &info, kSiginfoSize))
    return std::nullopt;
  // Checked here as well as in the decoder, to stop before following the second address.
  if (info.si_signo <= 0 || info.si_signo > SIGRTMAX) return std::nullopt;

  ucontext_t uc{};
  if (ucontext_address % alignof(ucontext_t) != 0 ||
      !mappings.IsDumpableRange(ucontext_address, kUcontextReadSize) ||
      !memory.ReadExactly(ucontext_address, &uc, kUcontextReadSize))
    return std::nullopt;

  // An address in the crashed process: kept as a number and read only through |memory|.
  const auto fp_address = reinterpret_cast<std::uintptr_t>(uc.uc_mcontext.fpregs);
  _libc_fpstate fxsave{};
  // FXSAVE requires 16-byte alignment. Any failed test leaves the image out but keeps the signal.
  const bool has_fp = fp_address != 0 && fp_address % 16 == 0 &&
                      mappings.IsDumpableRange(fp_address, sizeof fxsave) &&
                      memory.ReadExactly(fp_address, &fxsave, sizeof fxsave);
  return CrashSignalFromFrame(
      {reinterpret_cast<const std::uint8_t*>(&info), kSiginfoSize},
      {reinterpret_cast<const std::uint8_t*>(&uc), kUcontextReadSize},
      has_fp ? std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&fxsave), sizeof fxsave)
             : std::span<const std::uint8_t>());
}

}  // namespace zq::minidump_writer::dump
