// The memory of the regular dump: thread stacks, memory around the crash,
// memory that the crashing thread's registers and stack point to, and the
// modules' data segments; and the memory list stream that holds it.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_MEMORY_LIST_H_
#define ZQ_MINIDUMP_WRITER_LINUX_MEMORY_LIST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "minidump/minidump_format.h"
#include "minidump_writer/linux/module_list.h"
#include "minidump_writer/linux/process_snapshot.h"

namespace zq::minidump_writer::dump {

class MinidumpFileWriter;

// Address ranges merged into sorted, disjoint regions (touching ranges join).
class MemoryRegionSet final {
 public:
  explicit MemoryRegionSet(std::size_t max_regions) : max_regions_(max_regions) {}
  // Adds [start, end); false, adding nothing, when the set would then hold
  // more than its maximum number of regions.
  bool Add(std::uint64_t start, std::uint64_t end);
  // Region start -> end.
  const std::map<std::uint64_t, std::uint64_t>& regions() const { return regions_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  std::size_t max_regions_;
  std::map<std::uint64_t, std::uint64_t> regions_;
  std::uint64_t total_bytes_ = 0;
};

// Caps (the stack ones count from the stack pointer up).
inline constexpr std::uint64_t kCrashingStackCap = 512 * 1024;
inline constexpr std::uint64_t kThreadStackCap = 128 * 1024;
inline constexpr std::uint64_t kAllStacksBudget = 32 * 1024 * 1024;
inline constexpr std::uint64_t kCrashWindow = 256;  // bytes each side of the crash address / IP
inline constexpr std::size_t kMaxReferencedRegions = 1024;
inline constexpr std::uint64_t kDataSegmentsBudget = 64 * 1024 * 1024;
// Below the 4,096 ranges that Breakpad's reader accepts.
inline constexpr std::size_t kMaxMemoryRegions = 3072;

// A thread's captured stack: [start, end), empty when the stack pointer is
// in no dumpable mapping.
struct StackRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct MemoryPlan {
  MemoryRegionSet regions{kMaxMemoryRegions};
  std::vector<StackRange> stacks;  // one per snapshot thread, in its order
};

// Chooses the memory of the regular dump. |dump_flags| (MINIDUMP_TYPE)
// selects the data segments (kWithDataSegs) and the referenced memory
// (kWithIndirectlyReferencedMemory).
MemoryPlan PlanMemory(const ProcessSnapshot& process, const std::vector<ModuleInfo>& modules,
                      std::uint32_t dump_flags);

// Where the memory list put each region's bytes.
class WrittenMemory final {
 public:
  void Add(std::uint64_t start, std::uint64_t end, minidump::Rva rva);
  // The location of [start, end) inside one written region; empty when none
  // holds it.
  minidump::LocationDescriptor Find(std::uint64_t start, std::uint64_t end) const;

 private:
  struct Region {
    std::uint64_t end;
    minidump::Rva rva;
  };
  std::map<std::uint64_t, Region> regions_;
};

// Appends the planned regions' bytes (unreadable pages as zeros) and the
// memory list stream, using |buffer| for the copies: as many regions as it
// holds are read from process |pid| at once and written at once. False on a
// write failure.
bool WriteMemoryList(MinidumpFileWriter& writer, pid_t pid, ProcessMemory& memory, const MemoryPlan& plan,
                     char* buffer, std::size_t buffer_size, WrittenMemory* written);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_MEMORY_LIST_H_
