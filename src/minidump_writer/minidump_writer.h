// Writing a minidump of another process. Windows: dbghelp's
// MiniDumpWriteDump. Linux: the project's own writer.
#ifndef ZQ_MINIDUMP_WRITER_MINIDUMP_WRITER_H_
#define ZQ_MINIDUMP_WRITER_MINIDUMP_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "minidump/minidump_user_stream.h"
#include "platform/platform_native.h"

namespace zq::minidump_writer {

// MINIDUMP_TYPE flags of the two dumps of a crash.
inline constexpr std::uint32_t kRegularDumpFlags = 0x165;
inline constexpr std::uint32_t kFullMemoryDumpFlags = 0x41927;

// What to dump and how.
struct MinidumpRequest {
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;  // the crashing thread
  NativeHandleValue process_handle = 0;
  // Address, inside the crashed process, of its exception pointers record
  // (Windows: EXCEPTION_POINTERS; Linux: two little-endian u64 addresses,
  // of the crash signal's siginfo_t and of its ucontext_t).
  std::uint64_t exception_pointers = 0;
  std::uint32_t flags = kRegularDumpFlags;  // kRegularDumpFlags or kFullMemoryDumpFlags
  std::vector<minidump::MinidumpUserStream> user_streams;
};

// Writes the dump into |file|, freshly created and open for writing and
// reading. Every module record carries the module's CodeView record (its
// debug id) and code id when the module has them: on Windows, what dbghelp
// left out is read from the modules' headers in the crashed process and
// added to the written dump, and modules that could not be completed are
// named in one message on the debug output. True on success; false with
// the platform's error code (GetLastError or errno) in |error_code|.
bool WriteMinidumpToFile(NativeFile file, const MinidumpRequest& request,
                         std::uint32_t* error_code);

}  // namespace zq::minidump_writer

#endif  // ZQ_MINIDUMP_WRITER_MINIDUMP_WRITER_H_
