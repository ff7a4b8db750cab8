/*
 * Turns the text of a maps listing into Mapping records and answers address questions about them.
 * Parsing goes line by line, each field moving a shared position forward, and a line that breaks
 * the format is dropped whole. MappingTable sorts the records by start, and its range checks hop
 * from one mapping to the next through Find. Those look-ups rely on mappings that are not empty,
 * which the parser ensures, and that do not overlap.
 */
#include "platform/linux/proc_maps.h"

#include <algorithm>
#include <charconv>

namespace zq::platform::dump {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Parses a hexadecimal field of |line| at |*pos| up to |stop| (or the end)
// and moves |*pos| past the stop character.
bool TakeHex(std::string_view line, std::size_t* pos, char stop, std::uint64_t* value) {
  const char* first = line.data() + *pos;
  const char* last = line.data() + line.size();
  // from_chars skips no blanks and takes no "0x". A value too large for 64 bits sets ec, so it is
  // refused rather than cut.
  const auto result = std::from_chars(first, last, *value, 16);
  if (result.ec != std::errc() || result.ptr == first) return false;
  *pos = static_cast<std::size_t>(result.ptr - line.data());
  if (stop != '\0') {
    if (*pos >= line.size() || line[*pos] != stop) return false;
    ++*pos;
  }
  return true;
}

void SkipSpaces(std::string_view line, std::size_t* pos) {
  while (*pos < line.size() && line[*pos] == ' ') ++*pos;
}

// For "1000-3000 r-xp 00000200 08:01 42   /lib/a.so" this gives start 0x1000, end 0x3000, offset
// 0x200, device 8:1 and inode 42. On false, |m| may be partly filled and must be discarded.
bool ParseLine(std::string_view line, Mapping* m) {
  std::size_t pos = 0;
  std::uint64_t major = 0, minor = 0;
  if (!TakeHex(line, &pos, '-', &m->start) || !TakeHex(line, &pos, ' ', &m->end)) return false;
  // Refusing end <= start keeps size() from wrapping and lets the range walks advance. The 5
  // covers four permission letters and the blank after them.
  if (m->end <= m->start || pos + 5 > line.size()) return false;
  const std::string_view perms = line.substr(pos, 4);
  m->readable = perms[0] == 'r';
  m->writable = perms[1] == 'w';
  m->executable = perms[2] == 'x';
  m->shared = perms[3] == 's';
  pos += 4;
  SkipSpaces(line, &pos);
  if (!TakeHex(line, &pos, ' ', &m->offset)) return false;
  if (!TakeHex(line, &pos, ':', &major) || !TakeHex(line, &pos, ' ', &minor)) return false;
  m->device_major = static_cast<std::uint32_t>(major);
  m->device_minor = static_cast<std::uint32_t>(minor);
  const char* first = line.data() + pos;
  // The inode is decimal, unlike the hexadecimal fields before it.
  const auto result = std::from_chars(first, line.data() + line.size(), m->inode, 10);
  if (result.ec != std::errc()) return false;
  pos = static_cast<std::size_t>(result.ptr - line.data());
  SkipSpaces(line, &pos);
  // Takes the rest of the line, so blanks inside a path survive; with no path, pos is at the end
  // and the result is empty.
  m->path.assign(line.substr(pos));
  return true;
}

}  // namespace

bool Mapping::IsAnonymous() const {
  return path.empty() || path == "[heap]" || path == "[stack]" || StartsWith(path, "[anon:") ||
         StartsWith(path, "[stack:");
}

bool Mapping::IsDumpable() const {
  if (!readable) return false;
  if (path == "[vvar]" || path == "[vvar_vclock]" || path == "[vsyscall]") return false;
  // /dev/shm and /dev/zero mappings are ordinary memory despite their device paths.
  if (StartsWith(path, "/dev/") && !StartsWith(path, "/dev/shm/") && !StartsWith(path, "/dev/zero"))
    return false;
  return true;
}

// The view points into |path|, so it must not outlive the Mapping or a change to it.
std::string_view Mapping::FilePath() const {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string_view view = path;
  if (view.size() > kDeleted.size() && view.substr(view.size() - kDeleted.size()) == kDeleted)
    view.remove_suffix(kDeleted.size());
  return view;
}

std::vector<Mapping> ParseProcMaps(std::string_view text) {
  std::vector<Mapping> mappings;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // A last line without a line feed consumes all remaining text, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    Mapping mapping;
    if (ParseLine(line, &mapping)) mappings.push_back(std::move(mapping));
  }
  return mappings;
}

MappingTable::MappingTable(std::vector<Mapping> mappings) : mappings_(std::move(mappings)) {
  std::sort(mappings_.begin(), mappings_.end(),
            [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
}

const Mapping* MappingTable::Find(std::uint64_t address) const {
  // The only candidate is the last mapping starting at or below the address. With [0x1000, 0x2000)
  // alone, 0x1fff is found, but 0x2000 fails the end check.
  auto it = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                             [](std::uint64_t a, const Mapping& m) { return a < m.start; });
  if (it == mappings_.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

const Mapping* MappingTable::FindAbove(std::uint64_t address) const {
  auto it = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                             [](std::uint64_t a, const Mapping& m) { return a < m.start; });
  return it == mappings_.end() ? nullptr : &*it;
}

bool MappingTable::IsDumpableRange(std::uint64_t address, std::uint64_t size) const {
  if (size == 0) return false;
  // Working with the last byte lets a range touch the top of the address space; one that wraps
  // past it is refused.
  const std::uint64_t last = address + size - 1;
  if (last < address) return false;
  // A range may span adjacent mappings. With [0x1000, 0x2000) and [0x2000, 0x3000), 0x1000 bytes
  // from 0x1800 end at 0x27ff: the first step moves to 0x2000, the second returns true.
  for (std::uint64_t at = address;;) {
    const Mapping* m = Find(at);
    if (m == nullptr || !m->IsDumpable()) return false;
    if (last < m->end) return true;
    at = m->end;
  }
}

std::uint64_t MappingTable::DumpableBytesFrom(std::uint64_t address) const {
  std::uint64_t at = address;
  // Returns 0 when the address itself is not in a dumpable mapping.
  for (const Mapping* m = Find(at); m != nullptr && m->IsDumpable(); m = Find(at)) at = m->end;
  return at - address;
}

}  // namespace zq::platform::dump
