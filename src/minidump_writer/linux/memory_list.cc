#include "minidump_writer/linux/memory_list.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "minidump_writer/linux/minidump_file_writer.h"
#include "minidump_writer/linux/range_reader.h"
#include "platform/linux/process_memory.h"

namespace zq::minidump_writer::dump {
namespace {

// The x86-64 red zone below the stack pointer, which leaf functions use.
constexpr std::uint64_t kRedZone = 128;
// Bytes taken before and after an address that the crashing thread holds.
constexpr std::uint64_t kReferencedBefore = 128;
constexpr std::uint64_t kReferencedAfter = 384;
// Small values are counters and flags, not addresses.
constexpr std::uint64_t kMinPointer = 0x10000;

// How far below a stack mapping an overflowed stack pointer may lie (in the
// guard page or gap) for that stack still to be captured.
constexpr std::uint64_t kOverflowReach = 64 * 1024;

StackRange StackFor(const MappingTable& mappings, std::uint64_t sp, std::uint64_t cap) {
  if (cap == 0) return {};
  const Mapping* m = mappings.Find(sp);
  if (m == nullptr || !m->IsDumpable()) {
    // A stack overflow: the stack is the dumpable mapping just above.
    const Mapping* above = mappings.FindAbove(sp);
    if (above == nullptr || !above->IsDumpable() || above->start - sp > kOverflowReach) return {};
    return {above->start, above->start + std::min(cap, above->size())};
  }
  const std::uint64_t start = (sp - std::min(kRedZone, sp - m->start)) & ~std::uint64_t{15};
  return {std::max(start, m->start), sp + std::min(cap, m->end - sp)};
}

class Planner {
 public:
  Planner(const ProcessSnapshot& process, MemoryPlan* plan) : process_(process), plan_(plan) {}

  // Adds [center - before, center + after) cut to center's mapping; false
  // when that mapping is not dumpable or the region cap is reached.
  bool AddAround(std::uint64_t center, std::uint64_t before, std::uint64_t after) {
    const Mapping* m = process_.mappings.Find(center);
    if (m == nullptr || !m->IsDumpable()) return false;
    return plan_->regions.Add(center - std::min(before, center - m->start),
                              center + std::min(after, m->end - center));
  }

  void AddStacks() {
    std::vector<std::size_t> order(process_.threads.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The crashing thread first: its stack never yields to the budget.
    std::stable_partition(order.begin(), order.end(), [this](std::size_t i) {
      return process_.threads[i].tid == process_.crashing_tid;
    });
    plan_->stacks.assign(process_.threads.size(), {});
    std::uint64_t budget = kAllStacksBudget;
    for (std::size_t i : order) {
      const ThreadSnapshot& thread = process_.threads[i];
      const bool crashing = thread.tid == process_.crashing_tid;
      const std::uint64_t cap = crashing ? kCrashingStackCap : std::min(kThreadStackCap, budget);
      const StackRange range = StackFor(process_.mappings, thread.context.rsp, cap);
      if (range.end == range.start || !plan_->regions.Add(range.start, range.end)) continue;
      plan_->stacks[i] = range;
      budget -= std::min(budget, range.end - range.start);
    }
  }

  void AddCrashWindows() {
    if (!process_.crash) return;
    AddAround(process_.crash->context.rip, kCrashWindow, kCrashWindow);
    const std::uint64_t address = CrashAddress(*process_.crash);
    if (address != process_.crash->context.rip) AddAround(address, kCrashWindow, kCrashWindow);
  }

  // The writable private mappings of each module's file, and the anonymous
  // mapping right after them (the .bss beyond the file's end).
  void AddDataSegments(const std::vector<ModuleInfo>& modules) {
    const std::vector<Mapping>& maps = process_.mappings.mappings();
    std::uint64_t budget = kDataSegmentsBudget;
    auto add = [&](const Mapping& m) {
      if (!m.writable || m.shared || !m.IsDumpable() || m.size() > budget) return;
      if (plan_->regions.Add(m.start, m.end)) budget -= m.size();
    };
    for (const ModuleInfo& module : modules) {
      for (std::size_t j = module.first_mapping; j <= module.last_mapping; ++j) add(maps[j]);
      const std::size_t next = module.last_mapping + 1;
      if (next < maps.size() && maps[module.last_mapping].writable && maps[next].path.empty() &&
          maps[next].start == maps[module.last_mapping].end)
        add(maps[next]);
    }
  }

  // Memory around the addresses in the crashing thread's registers and
  // captured stack: heap objects, strings, data the code was working on.
  // Code is left out (the modules' files hold it).
  void AddReferencedMemory(const StackRange& stack) {
    if (!process_.crash) return;
    const minidump::ContextAmd64& c = process_.crash->context;
    std::vector<std::uint64_t> values = {c.rax, c.rbx, c.rcx, c.rdx, c.rsi, c.rdi, c.rbp, c.r8,
                                         c.r9,  c.r10, c.r11, c.r12, c.r13, c.r14, c.r15};
    if (stack.end > stack.start) {
      std::vector<std::uint64_t> words((stack.end - stack.start) / sizeof(std::uint64_t));
      const std::size_t got = process_.memory->Read(stack.start, words.data(), words.size() * 8);
      words.resize(got / sizeof(std::uint64_t));
      values.insert(values.end(), words.begin(), words.end());
    }
    std::size_t added = 0;
    for (std::uint64_t p : values) {
      if (added >= kMaxReferencedRegions) break;
      if (p < kMinPointer || (p >= stack.start && p < stack.end)) continue;
      const Mapping* m = process_.mappings.Find(p);
      if (m == nullptr || m->executable) continue;
      const std::uint64_t before = plan_->regions.total_bytes();
      if (AddAround(p, kReferencedBefore, kReferencedAfter) &&
          plan_->regions.total_bytes() > before)
        ++added;
    }
  }

 private:
  const ProcessSnapshot& process_;
  MemoryPlan* plan_;
};

}  // namespace

bool MemoryRegionSet::Add(std::uint64_t start, std::uint64_t end) {
  if (end <= start) return true;
  auto it = regions_.upper_bound(start);
  if (it != regions_.begin() && std::prev(it)->second >= start) --it;
  const auto first = it;
  std::uint64_t new_start = start, new_end = end, merged_bytes = 0;
  std::size_t merged = 0;
  for (; it != regions_.end() && it->first <= new_end; ++it, ++merged) {
    new_start = std::min(new_start, it->first);
    new_end = std::max(new_end, it->second);
    merged_bytes += it->second - it->first;
  }
  if (regions_.size() - merged + 1 > max_regions_) return false;
  regions_.erase(first, it);
  regions_[new_start] = new_end;
  total_bytes_ += (new_end - new_start) - merged_bytes;
  return true;
}

MemoryPlan PlanMemory(const ProcessSnapshot& process, const std::vector<ModuleInfo>& modules,
                      std::uint32_t dump_flags) {
  MemoryPlan plan;
  Planner planner(process, &plan);
  planner.AddStacks();
  planner.AddCrashWindows();
  if (dump_flags & minidump::kWithDataSegs) planner.AddDataSegments(modules);
  if (dump_flags & minidump::kWithIndirectlyReferencedMemory) {
    StackRange crashing_stack;
    for (std::size_t i = 0; i < process.threads.size(); ++i)
      if (process.threads[i].tid == process.crashing_tid) crashing_stack = plan.stacks[i];
    planner.AddReferencedMemory(crashing_stack);
  }
  return plan;
}

void WrittenMemory::Add(std::uint64_t start, std::uint64_t end, minidump::Rva rva) {
  regions_[start] = {end, rva};
}

minidump::LocationDescriptor WrittenMemory::Find(std::uint64_t start, std::uint64_t end) const {
  auto it = regions_.upper_bound(start);
  if (it == regions_.begin()) return {};
  --it;
  if (end <= start || end > it->second.end) return {};
  return {static_cast<std::uint32_t>(end - start),
          static_cast<minidump::Rva>(it->second.rva + (start - it->first))};
}

bool WriteMemoryList(MinidumpFileWriter& writer, pid_t pid, ProcessMemory& memory, const MemoryPlan& plan,
                     char* buffer, std::size_t buffer_size, WrittenMemory* written) {
  std::vector<minidump::MemoryDescriptor> descriptors;
  descriptors.reserve(plan.regions.regions().size());
  // Regions laid out in |buffer| as in the file (each at a multiple of 16),
  // read and written together.
  std::vector<RangeRead> batch;
  std::size_t used = 0;
  auto flush = [&] {
    ReadRangesFilled(pid, memory, batch);
    batch.clear();
    const bool ok = used == 0 || writer.Append(buffer, used);
    used = 0;
    return ok;
  };
  for (const auto& [start, end] : plan.regions.regions()) {
    const std::uint64_t size = end - start;
    std::size_t pad = static_cast<std::size_t>((16 - (writer.position() + used) % 16) % 16);
    if (used + pad + size > buffer_size) {
      if (!flush()) return false;
      pad = static_cast<std::size_t>((16 - writer.position() % 16) % 16);
    }
    std::uint64_t rva;
    if (pad + size <= buffer_size) {
      std::memset(buffer + used, 0, pad);
      used += pad;
      rva = writer.position() + used;
      batch.push_back({start, buffer + used, static_cast<std::size_t>(size)});
      used += static_cast<std::size_t>(size);
    } else {
      // Larger than the buffer: through it in pieces.
      if (!writer.Align(16)) return false;
      rva = writer.position();
      for (std::uint64_t at = start; at < end;) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer_size));
        memory.ReadFilled(at, buffer, chunk);
        if (!writer.Append(buffer, chunk)) return false;
        at += chunk;
      }
    }
    descriptors.push_back({start, {static_cast<std::uint32_t>(size), static_cast<minidump::Rva>(rva)}});
    written->Add(start, end, static_cast<minidump::Rva>(rva));
  }
  if (!flush()) return false;
  const minidump::MemoryListHeader header{static_cast<std::uint32_t>(descriptors.size())};
  minidump::LocationDescriptor where{};
  if (!writer.Align(8) || !writer.AppendObject(header, &where) ||
      !writer.Append(descriptors.data(), descriptors.size() * sizeof(minidump::MemoryDescriptor)))
    return false;
  where.data_size = static_cast<std::uint32_t>(
      sizeof header + descriptors.size() * sizeof(minidump::MemoryDescriptor));
  return writer.AddStream(minidump::kMemoryListStream, where);
}

}  // namespace zq::minidump_writer::dump
