/*
 * Turns the bytes of a minidump into a short crash summary: system, thread, a readable reason, the
 * crash address and the module involved. ReadCrashSummary drives the work. It learns the system
 * first, because the same exception code is a signal number on Linux and a status code on Windows,
 * then decodes the exception stream, and last looks up the module for the address it settled on.
 * Only the exception stream is required; the others add detail when they can be read. Offsets and
 * sizes taken from the dump pass through ReadAt or Slice, which refuse ranges outside the given
 * bytes.
 */
#include "minidump/minidump_summary.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "minidump/minidump_directory.h"
#include "minidump/minidump_format.h"
#include "protocol/crash_codes.h"

namespace zq::minidump {
namespace {

// Longest module path read, in bytes of UTF-16.
constexpr std::uint32_t kMaxStringBytes = 64 * 1024;
// Most modules a module list may declare.
constexpr std::uint32_t kMaxModules = 65536;

using Bytes = std::span<const std::uint8_t>;

// A |T| at |offset| of |bytes|, or nullopt when it does not lie wholly inside.
template <typename T>
std::optional<T> ReadAt(Bytes bytes, std::uint64_t offset) {
  // The memcpy below is a valid way to make a T only for trivially copyable types.
  static_assert(std::is_trivially_copyable_v<T>);
  // The offset is compared first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With 100 bytes and offset 98, 2 bytes remain, so a 4-byte T gives nullopt.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The bytes a location descriptor names, or nullopt when they leave the file.
std::optional<Bytes> Slice(Bytes file, std::uint64_t rva, std::uint64_t size) {
  // Same order of tests as in ReadAt. An empty range that starts exactly at the end of the file is
  // accepted.
  if (rva > file.size() || file.size() - rva < size) return std::nullopt;
  return file.subspan(static_cast<std::size_t>(rva), static_cast<std::size_t>(size));
}

// Appends one code point in one to four bytes: the lead byte carries the top bits, each following
// byte six more. U+20AC becomes e2 82 ac. Surrogates are not filtered here, so ReadString replaces
// them before the call.
void AppendUtf8(std::uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The MINIDUMP_STRING at |rva| as UTF-8 (unpaired surrogates become U+FFFD);
// nullopt when it is too long or leaves the file.
std::optional<std::string> ReadString(Bytes file, std::uint64_t rva) {
  const auto header = ReadAt<StringHeader>(file, rva);
  if (!header || header->length > kMaxStringBytes) return std::nullopt;
  // The sum cannot overflow: the header was just read at this offset, so its end lies within the
  // file.
  const auto units = Slice(file, rva + sizeof(StringHeader), header->length);
  if (!units) return std::nullopt;
  std::string text;
  // The length counts bytes, not code units; an odd last byte is dropped.
  const std::size_t count = units->size() / 2;
  const auto unit = [&](std::size_t i) {
    // Built byte by byte, which gives the little-endian value on any host and needs no alignment.
    return static_cast<std::uint32_t>((*units)[2 * i] | ((*units)[2 * i + 1] << 8));
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t cp = unit(i);
    // A high surrogate counts only with a low one right after it; the index test keeps the
    // look-ahead inside the string.
    if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < count && unit(i + 1) >= 0xdc00 &&
        unit(i + 1) < 0xe000) {
      // Each half gives ten bits: d83d de00 becomes 0x10000 + 0xf400 + 0x200 = 0x1f600. The extra
      // step of the index skips the low half.
      cp = 0x10000 + ((cp - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
      ++i;
    } else if (cp >= 0xd800 && cp < 0xe000) {
      cp = 0xfffd;
    }
    AppendUtf8(cp, &text);
  }
  return text;
}

// The stream of |type| when it lies inside the file.
std::optional<Bytes> StreamBytes(Bytes file, std::uint32_t type, std::string* why) {
  // FindStream checks the directory but not the range an entry names, so that range is tested
  // here. A failed lookup has already filled in the reason.
  const auto location = FindStream(file, type, why);
  if (!location) return std::nullopt;
  auto bytes = Slice(file, location->rva, location->size);
  if (!bytes && why != nullptr) {
    *why = "stream of type " + std::to_string(type) + " lies outside the file";
  }
  return bytes;
}

// Fallback text for codes without a name. The ten characters and the terminator fit the buffer.
std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// The signal number is the index into the table, so the order of the names must not change. Slot 0
// is null because no signal has that number; numbers from 32 up also give nullptr.
const char* LinuxSignalName(std::uint32_t signal) {
  static constexpr const char* kNames[] = {
      nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",
      "SIGBUS",  "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV",   "SIGUSR2", "SIGPIPE",
      "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
      "SIGTTIN", "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
      "SIGWINCH", "SIGIO",  "SIGPWR",    "SIGSYS"};
  return signal < std::size(kNames) ? kNames[signal] : nullptr;
}

// The name of the si_code |code| of |signal|, for the codes the kernel sets on
// faults; nullptr for others (signals sent by kill, tkill, ...).
const char* LinuxSignalCodeName(std::uint32_t signal, std::uint32_t code) {
  static constexpr const char* kIll[] = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP",
                                         "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
  static constexpr const char* kFpe[] = {"FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                         "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
  static constexpr const char* kSegv[] = {"SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR",
                                          "SEGV_PKUERR"};
  static constexpr const char* kBus[] = {"BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR"};
  static constexpr const char* kTrap[] = {"TRAP_BRKPT", "TRAP_TRACE"};
  const auto pick = [code](const auto& names) -> const char* {
    // These codes count from 1, hence the shift: code 2 of signal 11 picks SEGV_ACCERR. Negative
    // si_codes arrive as huge unsigned values and fall out of range, as does 0.
    return code >= 1 && code <= std::size(names) ? names[code - 1] : nullptr;
  };
  // The numbers are those of SIGILL, SIGTRAP, SIGBUS, SIGFPE and SIGSEGV in the table of
  // LinuxSignalName.
  switch (signal) {
    case 4: return pick(kIll);
    case 5: return pick(kTrap);
    case 7: return pick(kBus);
    case 8: return pick(kFpe);
    case 11: return pick(kSegv);
    default: return nullptr;
  }
}

// These two codes share a parameter layout: the first parameter is the kind of access, the second
// the address accessed. Both ExceptionReasonName and ReadCrashSummary depend on it.
constexpr std::uint32_t kAccessViolation = 0xc0000005;
constexpr std::uint32_t kInPageError = 0xc0000006;

// Returns nullptr for an unlisted code, which the caller prints in hex. The protocol constants
// share the switch with the system codes, so a value equal to another label would not compile.
const char* WindowsExceptionName(std::uint32_t code) {
  switch (code) {
    case 0x80000001: return "EXCEPTION_GUARD_PAGE";
    case 0x80000002: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003: return "EXCEPTION_BREAKPOINT";
    case 0x80000004: return "EXCEPTION_SINGLE_STEP";
    case kAccessViolation: return "EXCEPTION_ACCESS_VIOLATION";
    case kInPageError: return "EXCEPTION_IN_PAGE_ERROR";
    case 0xc0000008: return "EXCEPTION_INVALID_HANDLE";
    case 0xc0000017: return "STATUS_NO_MEMORY";
    case 0xc000001d: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xc0000025: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xc0000026: return "EXCEPTION_INVALID_DISPOSITION";
    case 0xc000008c: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xc000008d: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case 0xc000008e: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xc000008f: return "EXCEPTION_FLT_INEXACT_RESULT";
    case 0xc0000090: return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xc0000091: return "EXCEPTION_FLT_OVERFLOW";
    case 0xc0000092: return "EXCEPTION_FLT_STACK_CHECK";
    case 0xc0000093: return "EXCEPTION_FLT_UNDERFLOW";
    case 0xc0000094: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xc0000095: return "EXCEPTION_INT_OVERFLOW";
    case 0xc0000096: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xc00000fd: return "EXCEPTION_STACK_OVERFLOW";
    case 0xc0000374: return "STATUS_HEAP_CORRUPTION";
    case 0xc0000409: return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xc0000602: return "STATUS_FAIL_FAST_EXCEPTION";
    case 0xe06d7363: return "CPP_EH_EXCEPTION";
    case protocol::kAbortCode: return "STATUS_FATAL_APP_EXIT";
    case protocol::kInvalidParameterCode: return "STATUS_INVALID_CRUNTIME_PARAMETER";
    case protocol::kPureCallCode: return "PURE_VIRTUAL_CALL";
    case protocol::kTerminateCode: return "STD_TERMINATE";
    case protocol::kUncaughtExceptionCode: return "UNCAUGHT_CPP_EXCEPTION";
    default: return nullptr;
  }
}

constexpr std::uint32_t kStackBufferOverrun = 0xc0000409;

// The code that __fastfail was given (the first parameter of
// STATUS_STACK_BUFFER_OVERRUN), as winnt.h names it.
const char* FastFailName(std::uint64_t code) {
  static constexpr const char* kNames[] = {
      "FAST_FAIL_LEGACY_GS_VIOLATION",      "FAST_FAIL_VTGUARD_CHECK_FAILURE",
      "FAST_FAIL_STACK_COOKIE_CHECK_FAILURE", "FAST_FAIL_CORRUPT_LIST_ENTRY",
      "FAST_FAIL_INCORRECT_STACK",           "FAST_FAIL_INVALID_ARG",
      "FAST_FAIL_GS_COOKIE_INIT",            "FAST_FAIL_FATAL_APP_EXIT",
      "FAST_FAIL_RANGE_CHECK_FAILURE",       "FAST_FAIL_UNSAFE_REGISTRY_ACCESS",
      "FAST_FAIL_GUARD_ICALL_CHECK_FAILURE", "FAST_FAIL_GUARD_WRITE_CHECK_FAILURE",
      "FAST_FAIL_INVALID_FIBER_SWITCH",      "FAST_FAIL_INVALID_SET_OF_CONTEXT",
      "FAST_FAIL_INVALID_REFERENCE_COUNT"};
  // The code is the index, so names may only be added at the end and without gaps. The caller
  // prints larger codes as numbers.
  return code < std::size(kNames) ? kNames[code] : nullptr;
}

// The module of |modules| (a module list stream) that holds |address|.
bool FindModule(Bytes file, Bytes modules, std::uint64_t address, CrashSummary* summary) {
  const auto header = ReadAt<ModuleListHeader>(modules, 0);
  // The limit also keeps the size arithmetic below far from overflow.
  if (!header || header->number_of_modules > kMaxModules) return false;
  const std::uint64_t count = header->number_of_modules;
  // The module array normally starts right after the 4-byte count. For two modules that makes 4 +
  // 216 = 220 bytes; a stream of exactly 224 is taken as padded, and the array then starts at 8.
  std::uint64_t first = sizeof(ModuleListHeader);
  // Some writers pad the count to 8 bytes; the stream's size tells.
  if (modules.size() == first + 4 + count * sizeof(Module)) first += 4;
  if (modules.size() < first + count * sizeof(Module)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto module = ReadAt<Module>(modules, first + i * sizeof(Module));
    // Comparing the offset with the size avoids computing the image's end, which could wrap. The
    // end is exclusive, and a module of size 0 never matches. The first match in list order wins.
    if (!module || address < module->base_of_image ||
        address - module->base_of_image >= module->size_of_image) {
      continue;
    }
    // An unreadable name leaves the module empty, but the offset is still set and the search still
    // succeeds.
    summary->module = ReadString(file, module->module_name_rva).value_or("");
    summary->module_offset = address - module->base_of_image;
    return true;
  }
  return false;
}

}  // namespace

// Builds the reason from the code plus what qualifies it: on Linux the flags hold the si_code, on
// Windows the first parameter may add detail. Code 11 with flags 1 gives "SIGSEGV /SEGV_MAPERR".
// For any other system the code is shown in hex, since its meaning is unknown.
std::string ExceptionReasonName(DumpOs os, std::uint32_t code, std::uint32_t flags,
                                std::uint64_t parameter0) {
  if (os == DumpOs::kLinux) {
    const char* signal = LinuxSignalName(code);
    if (signal == nullptr) return Hex32(code);
    const char* detail = LinuxSignalCodeName(code, flags);
    return detail == nullptr ? std::string(signal) : std::string(signal) + " /" + detail;
  }
  if (os == DumpOs::kWindows) {
    const char* name = WindowsExceptionName(code);
    if (name == nullptr) return Hex32(code);
    std::string reason = name;
    if (code == kAccessViolation || code == kInPageError) {
      // A write to a bad address thus reads EXCEPTION_ACCESS_VIOLATION_WRITE. Other values add no
      // suffix.
      if (parameter0 == 0) reason += "_READ";
      if (parameter0 == 1) reason += "_WRITE";
      if (parameter0 == 8) reason += "_EXEC";
    }
    if (code == kStackBufferOverrun) {
      // Parameter 5 gives "STATUS_STACK_BUFFER_OVERRUN / FAST_FAIL_INVALID_ARG"; 99, which has no
      // name, ends in "FAST_FAIL_99".
      const char* fast_fail = FastFailName(parameter0);
      reason += " / ";
      reason += fast_fail != nullptr ? std::string(fast_fail) : "FAST_FAIL_" + std::to_string(parameter0);
    }
    return reason;
  }
  return Hex32(code);
}

bool ReadCrashSummary(std::span<const std::uint8_t> dump, CrashSummary* summary, std::string* why) {
  *summary = CrashSummary{};
  // Takes the reasons why optional streams could not be read, so that the caller's text is written
  // only when the whole call fails.
  std::string ignored;
  if (const auto system = StreamBytes(dump, kSystemInfoStream, &ignored)) {
    if (const auto info = ReadAt<SystemInfo>(*system, 0)) {
      if (info->platform_id == kPlatformWin32Nt) summary->os = DumpOs::kWindows;
      if (info->platform_id == kPlatformLinux) summary->os = DumpOs::kLinux;
    }
  }
  // From here on a failure ends the call. The summary has been reset by then and holds at most the
  // system.
  const auto stream = StreamBytes(dump, kExceptionStream, why);
  if (!stream) return false;
  const auto exception = ReadAt<ExceptionStream>(*stream, 0);
  if (!exception) {
    if (why != nullptr) *why = "exception stream is shorter than its record";
    return false;
  }
  const Exception& record = exception->exception_record;
  summary->thread_id = exception->thread_id;
  summary->exception_code = record.exception_code;
  summary->exception_flags = record.exception_flags;
  // The count comes from the file, so it is capped at the size of the array. The tests below use
  // it to read only parameters that the record declares.
  const std::uint32_t parameters =
      record.number_parameters < kExceptionMaximumParameters ? record.number_parameters
                                                             : kExceptionMaximumParameters;
  summary->reason = ExceptionReasonName(summary->os, record.exception_code,
                                        record.exception_flags,
                                        parameters > 0 ? record.exception_information[0] : 0);
  summary->crash_address = record.exception_address;
  // For these faults the record's own address is that of the instruction, while the second
  // parameter is the memory it touched, which replaces it.
  if (summary->os == DumpOs::kWindows &&
      (record.exception_code == kAccessViolation || record.exception_code == kInPageError) &&
      parameters >= 2) {
    summary->crash_address = record.exception_information[1];
  }

  // The instruction pointer: only from a context that is AMD64 and holds the
  // control registers.
  if (const auto context = Slice(dump, exception->thread_context.rva,
                                 exception->thread_context.data_size)) {
    // A larger context is accepted, and only its leading part is read.
    if (context->size() >= sizeof(ContextAmd64)) {
      const auto registers = ReadAt<ContextAmd64>(*context, 0);
      // The whole mask must match, because it joins the AMD64 bit with the control bit: 0x10000b
      // passes, 0x100002 does not.
      if (registers && (registers->context_flags & kContextAmd64Control) == kContextAmd64Control) {
        summary->instruction_pointer = registers->rip;
      }
    }
  }

  if (const auto modules = StreamBytes(dump, kModuleListStream, &ignored)) {
    // The instruction pointer is preferred because the crash address may be a data address that
    // lies in no module. The result is ignored: a crash outside the listed modules is still a
    // valid summary.
    FindModule(dump, *modules, summary->instruction_pointer.value_or(summary->crash_address),
               summary);
  }
  return true;
}

}  // namespace zq::minidump
