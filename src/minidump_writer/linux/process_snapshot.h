// The stopped process as the dump's streams see it.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_PROCESS_SNAPSHOT_H_
#define ZQ_MINIDUMP_WRITER_LINUX_PROCESS_SNAPSHOT_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "minidump/minidump_format.h"
#include "minidump_writer/linux/cpu_context.h"
#include "platform/linux/proc_maps.h"

namespace zq::platform::dump {
class ProcessMemory;
}  // namespace zq::platform::dump

namespace zq::minidump_writer::dump {

// The process readers of the platform layer.
using namespace platform::dump;

struct ThreadSnapshot {
  pid_t tid = 0;
  minidump::ContextAmd64 context{};  // the crash context for the crashing thread
  std::uint64_t thread_pointer = 0;  // fs base
};

struct ProcessSnapshot {
  pid_t pid = 0;
  ProcessMemory* memory = nullptr;      // null: the process cannot be read
  std::string maps_text;                // /proc/<pid>/maps
  MappingTable mappings;                // parsed from maps_text
  std::string auxv;                     // /proc/<pid>/auxv
  std::vector<ThreadSnapshot> threads;  // main thread first
  pid_t crashing_tid = 0;
  std::optional<CrashSignal> crash;  // absent when the record could not be read
};

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_PROCESS_SNAPSHOT_H_
