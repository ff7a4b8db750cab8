/*
 * Keeps line records that never overlap in a map keyed by start address. Painting cuts the records
 * at both ends of the new range, so those inside can be erased whole, and lookup then needs to
 * check just one candidate.
 */
#include "dump_syms/line_canvas.h"

namespace zq::dump_syms {
namespace {

std::uint64_t EndOf(const LineRecord& line) { return line.address + line.size; }

}  // namespace

void LineCanvas::Paint(std::uint64_t start, std::uint64_t end, std::uint32_t line, std::uint32_t file) {
  if (start >= end) return;
  Split(start);
  Split(end);
  lines_.erase(lines_.lower_bound(start), lines_.lower_bound(end));
  lines_.emplace(start, LineRecord{start, end - start, line, file});
}

const LineRecord* LineCanvas::At(std::uint64_t address) const {
  auto it = lines_.upper_bound(address);
  if (it == lines_.begin()) return nullptr;
  --it;
  return EndOf(it->second) > address ? &it->second : nullptr;
}

std::vector<LineRecord> LineCanvas::Take() {
  std::vector<LineRecord> result;
  result.reserve(lines_.size());
  for (auto& [address, line] : lines_) result.push_back(line);
  lines_.clear();
  return result;
}

void LineCanvas::Split(std::uint64_t address) {
  auto it = lines_.upper_bound(address);
  if (it == lines_.begin()) return;
  LineRecord& holder = std::prev(it)->second;
  if (holder.address >= address || EndOf(holder) <= address) return;
  LineRecord tail = holder;
  tail.address = address;
  // The tail's size must be taken before the holder shrinks: cutting [0x100, 0x120) at 0x118
  // leaves sizes 0x18 and 0x8.
  tail.size = EndOf(holder) - address;
  holder.size = address - holder.address;
  lines_.emplace(address, tail);
}

}  // namespace zq::dump_syms
