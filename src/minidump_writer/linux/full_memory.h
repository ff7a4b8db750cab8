// The memory info list of every mapping (in every dump) and the full-memory
// dump's Memory64List of every dumpable mapping's content.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_FULL_MEMORY_H_
#define ZQ_MINIDUMP_WRITER_LINUX_FULL_MEMORY_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "minidump_writer/linux/module_list.h"
#include "platform/linux/proc_maps.h"

namespace zq::platform::dump {
class ProcessMemory;
}  // namespace zq::platform::dump

namespace zq::minidump_writer::dump {

// The process readers of the platform layer.
using namespace platform::dump;

class MinidumpFileWriter;

struct MemoryRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Unpopulated runs of up to this size between populated pages are dumped
// with them rather than splitting the range.
inline constexpr std::uint64_t kJoinGap = 64 * 1024;
// Anonymous or shared mappings larger than this are reservations (sanitizer
// shadows, heaps' address space) whose content is left out.
inline constexpr std::uint64_t kMaxScannedMapping = std::uint64_t{64} << 30;
// Without /proc/<pid>/pagemap such mappings are dumped whole up to this size.
inline constexpr std::uint64_t kMaxUnscannedMapping = std::uint64_t{4} << 30;

// The ranges a full dump holds: every dumpable mapping; for anonymous and
// shared mappings only the pages present or swapped out (from
// /proc/<pid>/pagemap), runs joined across gaps of up to kJoinGap. Private
// file mappings are taken whole.
std::vector<MemoryRange> PlanFullMemory(pid_t pid, const MappingTable& mappings);

// Appends the memory info list stream: one entry per mapping with its
// protection; a module's mappings are MEM_IMAGE with the module's base as
// allocation base. False on a write failure.
bool WriteMemoryInfoList(MinidumpFileWriter& writer, const MappingTable& mappings,
                         const std::vector<ModuleInfo>& modules);

// Appends the Memory64List stream, then its data at the end of the file,
// streamed through |buffer| (the process's memory is never held whole;
// as many ranges as it holds are read from process |pid| at once). Pages
// that cannot be read are zeros. Must be the last data appended. False on a
// write failure.
bool WriteMemory64List(MinidumpFileWriter& writer, pid_t pid, ProcessMemory& memory,
                       const std::vector<MemoryRange>& ranges, char* buffer,
                       std::size_t buffer_size);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_FULL_MEMORY_H_
