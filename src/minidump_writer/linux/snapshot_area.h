// The crash snapshot area that the crashed process's client filled
// (protocol/crash_snapshot_area.h), read and checked: the reporter's one
// source for a dump when it may not trace the crashed process.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_SNAPSHOT_AREA_H_
#define ZQ_MINIDUMP_WRITER_LINUX_SNAPSHOT_AREA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "minidump_writer/linux/cpu_context.h"

namespace zq::minidump_writer::dump {

// What the area held, copied out of it and checked.
struct CrashSnapshot {
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::uint64_t entry = 0;          // AT_ENTRY of the process; 0: unknown
  CrashSignal crash;                // the crashed thread's signal and registers
  std::uint64_t stack_address = 0;  // where |stack| was copied from
  std::vector<std::uint8_t> stack;  // the top of the crashed thread's stack
  std::string maps;                 // /proc/<pid>/maps as the process read it
};

// How long the reader waits for a crashed process to finish its copy: the
// client copies while the reporter starts.
inline constexpr int kSnapshotWaitMs = 1000;

// Reads the area of |fd| once it is marked complete (|wait_ms| at most),
// copying it first (the crashed process could still write to it), and
// checks it: its size, magic and state, that it belongs to
// |process_id| and |thread_id|, every length within its section, the stack
// inside the address space, the crash signal readable. nullopt with the
// reason in |why| otherwise.
std::optional<CrashSnapshot> ReadCrashSnapshot(int fd, std::uint32_t process_id, std::uint32_t thread_id,
                                               std::string* why, int wait_ms = kSnapshotWaitMs);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_SNAPSHOT_AREA_H_
