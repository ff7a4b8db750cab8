// Writing a minidump of another process. Windows: dbghelp's
// MiniDumpWriteDump. Linux: the project's own writer.
#ifndef ZQ_MINIDUMP_WRITER_MINIDUMP_WRITER_H_
#define ZQ_MINIDUMP_WRITER_MINIDUMP_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "minidump/minidump_user_stream.h"
#include "platform/handoff.h"
#include "platform/platform_native.h"

namespace zq::minidump_writer {

// MINIDUMP_TYPE flags of the two dumps of a crash.
inline constexpr std::uint32_t kRegularDumpFlags = 0x165;
inline constexpr std::uint32_t kFullMemoryDumpFlags = 0x41927;

using platform::kNoSnapshotArea;

class StepTimes;

// The crashed process as the first dump of a crash found it (Linux: its
// threads, still stopped, their registers, its mappings and modules), kept
// for the crash's next dump, which then neither stops nor reads the process
// again. The threads go on at Release() or destruction, which must come
// before the crashed application is released. Windows: holds nothing.
class HeldProcess final {
 public:
  HeldProcess();
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  // Lets the process's threads go; a later dump starts afresh.
  void Release();

  struct State;
  std::unique_ptr<State> state;  // null until a dump filled it
};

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
  // Linux: the fd of the crash snapshot area that the crashed process's
  // client filled (protocol/crash_snapshot_area.h); kNoSnapshotArea: none.
  NativeHandleValue snapshot_area = kNoSnapshotArea;
  // When set, the process stays held from one dump to the next (Linux).
  HeldProcess* held = nullptr;
  // When set, receives the wall time of the writer's steps (Linux).
  StepTimes* step_times = nullptr;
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

// True for the error codes of WriteMinidumpToFile that say the crashed
// process may not be traced or read (Linux: EPERM, EACCES; Windows: none,
// dbghelp reads what the hand-off's handle allows).
bool IsTracingRefused(std::uint32_t error_code);

// True for the error codes of WriteMinidumpToFile that say the disk (or the
// user's quota) is full.
bool IsDiskFull(std::uint32_t error_code);

// Writes the minimal dump of a crash that could not be traced into |file|
// (as WriteMinidumpToFile): from the request's crash snapshot area only,
// the crashed thread alone with the top of its stack, the exception, the
// modules and system information, and the request's user streams. Linux
// only. False with |why| (the area missing, incomplete, of another crash or
// damaged) or with the errno of a failed write in |error_code|.
bool WriteMinimalMinidumpToFile(NativeFile file, const MinidumpRequest& request, std::string* why,
                                std::uint32_t* error_code);

}  // namespace zq::minidump_writer

#endif  // ZQ_MINIDUMP_WRITER_MINIDUMP_WRITER_H_
