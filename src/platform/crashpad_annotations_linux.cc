/*
 * Walks another process's mappings, picks out the ELF images and follows each from its header
 * through its program headers and notes to the info record, which ParseCrashpadInfo then decodes.
 * The search and the parser share one reader, so an address taken from the process is checked
 * against the mapping table before it is read. A module whose record fails to parse stays in the
 * result with its error.
 */
#include "platform/crashpad_annotations.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/file_io.h"
#include "platform/linux/proc_maps.h"
#include "platform/process.h"

namespace zq::platform {
namespace {

constexpr std::uint32_t kInfoNoteType = 0x4f464e49;  // "INFO"
constexpr char kInfoNoteName[] = "Crashpad";        // with its zero: 9 bytes
constexpr std::size_t kMaxProgramHeaders = 256;
constexpr std::size_t kMaxNoteSegmentSize = 64 * 1024;

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The address of the INFO note's descriptor in a note segment read from
// |segment_address|, or 0.
std::uint64_t FindInfoDescriptor(const std::vector<char>& notes, std::uint64_t segment_address,
                                 std::uint64_t alignment) {
  std::uint64_t pos = 0;
  // Both name and descriptor are padded: with alignment 4, the 9-byte name takes 12 bytes, so the
  // descriptor starts 12 + 12 = 24 bytes into the note and, being 8 bytes long, ends it at 32. The
  // lengths are 32-bit and the sums 64-bit, so they cannot wrap.
  while (pos + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + pos, sizeof header);
    const std::uint64_t name_at = pos + sizeof header;
    const std::uint64_t desc_at = name_at + AlignUp(header.n_namesz, alignment);
    const std::uint64_t next = desc_at + AlignUp(header.n_descsz, alignment);
    // A note that runs past the bytes read ends the search, which also keeps the memcmp below
    // inside the buffer.
    if (next > notes.size()) break;
    if (header.n_type == kInfoNoteType && header.n_namesz == sizeof kInfoNoteName &&
        header.n_descsz == 8 &&
        std::memcmp(notes.data() + name_at, kInfoNoteName, sizeof kInfoNoteName) == 0)
      return segment_address + desc_at;
    pos = next;
  }
  return 0;
}

// The address of the info record of the ELF image mapped at |base|, or 0
// when it has none.
std::uint64_t FindInfoRecord(const MemoryReader& read, std::uint64_t base) {
  Elf64_Ehdr ehdr;
  if (!read(base, &ehdr, sizeof ehdr) || std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
      ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_phentsize != sizeof(Elf64_Phdr) ||
      ehdr.e_phnum == 0 || ehdr.e_phnum > kMaxProgramHeaders)
    return 0;
  std::vector<Elf64_Phdr> phdrs(ehdr.e_phnum);
  if (!read(base + ehdr.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr))) return 0;
  const auto first_load = std::find_if(phdrs.begin(), phdrs.end(),
                                       [](const Elf64_Phdr& p) { return p.p_type == PT_LOAD; });
  if (first_load == phdrs.end()) return 0;
  // The link-time address of file offset 0, which is what |base| maps. With p_vaddr 0x400000 and
  // p_offset 0, a note at 0x4002a8 is read at base + 0x2a8.
  const std::uint64_t origin = first_load->p_vaddr - first_load->p_offset;
  for (const Elf64_Phdr& p : phdrs) {
    if (p.p_type != PT_NOTE) continue;
    const std::uint64_t at = base + (p.p_vaddr - origin);
    // A longer segment is searched only in its first 64 KiB, so a size claimed by the image cannot
    // force a large allocation.
    std::vector<char> notes(std::min<std::uint64_t>(p.p_filesz, kMaxNoteSegmentSize));
    if (notes.empty() || !read(at, notes.data(), notes.size())) continue;
    const std::uint64_t desc = FindInfoDescriptor(notes, at, p.p_align == 8 ? 8 : 4);
    std::int64_t offset = 0;
    // The descriptor holds a signed distance from its own address to the record; the unsigned
    // addition wraps, so a negative distance leads backwards.
    if (desc != 0 && read(desc, &offset, sizeof offset))
      return desc + static_cast<std::uint64_t>(offset);
  }
  return 0;
}

}  // namespace

std::optional<std::vector<ModuleAnnotationsRead>> ReadCrashpadAnnotations(NativeHandleValue process) {
  const auto pid = ProcessIdOfHandle(process);
  if (!pid) return std::nullopt;
  const auto maps = ReadWholeFile("/proc/" + std::to_string(*pid) + "/maps");
  if (!maps) return std::nullopt;
  const dump::MappingTable table(dump::ParseProcMaps(*maps));
  // Only readable, dumpable mappings are read: never a device.
  const MemoryReader read = [&](std::uint64_t address, void* buffer, std::size_t size) {
    return table.IsDumpableRange(address, size) && ReadProcessMemory(process, address, buffer, size);
  };
  std::vector<ModuleAnnotationsRead> modules;
  std::set<std::string> seen;
  for (const dump::Mapping& mapping : table.mappings()) {
    // The ELF header lies at file offset 0, so the other mappings of the file cannot serve as the
    // image's base.
    if (!mapping.IsFile() || mapping.offset != 0 || !mapping.IsDumpable()) continue;
    const std::string path(mapping.FilePath());
    // A file mapped from offset 0 more than once is listed once, by its first such mapping.
    if (!seen.insert(path).second) continue;
    char magic[SELFMAG];
    if (!read(mapping.start, magic, sizeof magic) || std::memcmp(magic, ELFMAG, SELFMAG) != 0)
      continue;
    ModuleAnnotationsRead module;
    module.module_name = path;
    const std::uint64_t record = FindInfoRecord(read, mapping.start);
    module.ok = record == 0 || ParseCrashpadInfo(read, record, &module.annotations, &module.error);
    modules.push_back(std::move(module));
  }
  return modules;
}

}  // namespace zq::platform
