// A short account of the crash a minidump records: why, where, and in which
// module. Reads untrusted files: every offset and count is checked against
// the file before it is used.
#ifndef ZQ_MINIDUMP_MINIDUMP_SUMMARY_H_
#define ZQ_MINIDUMP_MINIDUMP_SUMMARY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zq::minidump {

// The operating system a dump comes from, by its system information stream.
enum class DumpOs { kUnknown, kWindows, kLinux };

struct CrashSummary {
  DumpOs os = DumpOs::kUnknown;
  std::uint32_t thread_id = 0;       // the crashing thread
  std::uint32_t exception_code = 0;  // Linux: the signal number
  std::uint32_t exception_flags = 0; // Linux: the signal's si_code
  // "SIGSEGV /SEGV_MAPERR", "EXCEPTION_ACCESS_VIOLATION_READ", or the code
  // in hexadecimal when it has no known name.
  std::string reason;
  // The faulting address: Linux si_addr; for Windows access violations the
  // data address, otherwise the exception address.
  std::uint64_t crash_address = 0;
  // The crashing thread's instruction pointer, when its context is an AMD64
  // context that the dump holds in full.
  std::optional<std::uint64_t> instruction_pointer;
  // The module holding the instruction pointer (or, without one, the crash
  // address): its path as the dump names it, and the address's offset in it.
  std::string module;
  std::uint64_t module_offset = 0;
};

// Reads the summary of |dump|. False, with the reason in |why|, when the
// file is no minidump or has no usable exception stream. A damaged module
// list or thread context leaves only the module or instruction pointer empty.
bool ReadCrashSummary(std::span<const std::uint8_t> dump, CrashSummary* summary, std::string* why);

// The name of an exception: a signal with its si_code name on Linux, an
// EXCEPTION_ or STATUS_ name on Windows (the Windows client's own codes for
// errors that raise no exception included); "0x%08x" when unknown.
// |parameter0| is the first exception parameter (Windows access violations:
// read, write or execute; a fast fail's code, named after " / ").
std::string ExceptionReasonName(DumpOs os, std::uint32_t code, std::uint32_t flags,
                                std::uint64_t parameter0);

}  // namespace zq::minidump

#endif  // ZQ_MINIDUMP_MINIDUMP_SUMMARY_H_
