/*
 * Finds build ids and the dynamic linker's object list in ELF images. One note walker serves both
 * files and mapped images: the caller supplies a reader that takes offsets, and the walker turns
 * program headers into segment offsets and stops at the first note its visitor accepts. The linker
 * state takes another path, from the auxiliary vector to the program headers, the dynamic section,
 * r_debug and then the link_map chain. Sizes found on the way are bounded before they size a
 * buffer, and process addresses are checked against the mapping table before they are read.
 */
#include "platform/linux/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/linux/proc_maps.h"
#include "platform/linux/process_memory.h"

namespace zq::platform::dump {
namespace {

constexpr std::size_t kMaxDynamicSize = 64 * 1024;

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  // Rounds up to a multiple: 9 at alignment 4 gives (9 + 3) / 4 * 4 = 12, while 8 stays 8. Callers
  // pass 32-bit sizes, so the 64-bit sum cannot wrap.
  return (value + alignment - 1) / alignment * alignment;
}

// Hands the notes of one segment's bytes, aligned to |alignment|, to |visit|.
bool VisitNotesOfSegment(const std::vector<char>& notes, std::uint64_t segment_offset,
                         std::uint64_t alignment, const std::function<bool(const ElfNote&)>& visit) {
  std::uint64_t pos = 0;
  while (pos + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + pos, sizeof header);
    const std::uint64_t name_at = pos + sizeof header;
    const std::uint64_t desc_at = name_at + AlignUp(header.n_namesz, alignment);
    const std::uint64_t next = desc_at + AlignUp(header.n_descsz, alignment);
    // Name, descriptor and their padding must all fit, so this one comparison covers both views
    // made below.
    if (next > notes.size()) break;
    ElfNote note;
    note.type = header.n_type;
    // Both views point into the segment's buffer, which the caller drops after the walk; a visitor
    // has to copy what it keeps.
    note.name = std::string_view(notes.data() + name_at, header.n_namesz);
    note.desc = std::string_view(notes.data() + desc_at, header.n_descsz);
    note.desc_offset = segment_offset + desc_at;
    if (visit(note)) return true;
    pos = next;
  }
  return false;
}

// The program headers of the image; empty when its ELF header is not that of
// a little-endian 64-bit ELF file.
std::vector<Elf64_Phdr> ReadProgramHeaders(const ImageReader& read) {
  Elf64_Ehdr ehdr;
  // The entry size must match because the table is read in one go as an array of Elf64_Phdr, and
  // the count is capped before it sizes that array.
  if (!read(0, &ehdr, sizeof ehdr) || std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
      ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_ident[EI_DATA] != ELFDATA2LSB ||
      ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0 ||
      ehdr.e_phnum > kMaxProgramHeaders)
    return {};
  std::vector<Elf64_Phdr> phdrs(ehdr.e_phnum);
  if (!read(ehdr.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr))) return {};
  return phdrs;
}

std::vector<std::uint8_t> FindBuildId(const ImageReader& read, bool mapped) {
  std::vector<std::uint8_t> id;
  VisitElfNotes(read, mapped, [&](const ElfNote& note) {
    // Other vendors may use the same type number, so the name has to match as well, its zero
    // included: 4 bytes. Returning false moves the walk on to the next note.
    if (note.type != NT_GNU_BUILD_ID || note.name != std::string_view("GNU", 4) || note.desc.empty())
      return false;
    const auto* desc = reinterpret_cast<const std::uint8_t*>(note.desc.data());
    id.assign(desc, desc + std::min(note.desc.size(), kMaxBuildIdSize));
    return true;
  });
  return id;
}

bool ReadChecked(ProcessMemory& memory, const MappingTable& mappings, std::uint64_t address,
                 void* out, std::size_t size) {
  return mappings.IsDumpableRange(address, size) && memory.ReadExactly(address, out, size);
}

}  // namespace

bool VisitElfNotes(const ImageReader& read, bool mapped,
                   const std::function<bool(const ElfNote&)>& visit) {
  const std::vector<Elf64_Phdr> phdrs = ReadProgramHeaders(read);
  std::uint64_t load_origin = 0;
  if (mapped) {
    const auto first_load = std::find_if(phdrs.begin(), phdrs.end(),
                                         [](const Elf64_Phdr& p) { return p.p_type == PT_LOAD; });
    if (first_load == phdrs.end()) return false;
    // Example: a first PT_LOAD with address 0x401000 and file offset 0x1000 gives origin 0x400000,
    // so a note segment at address 0x400300 is read at offset 0x300. With no PT_LOAD there is no
    // origin to count from.
    load_origin = first_load->p_vaddr - first_load->p_offset;
  }
  for (const Elf64_Phdr& p : phdrs) {
    if (p.p_type != PT_NOTE) continue;
    const std::uint64_t at = mapped ? p.p_vaddr - load_origin : p.p_offset;
    std::vector<char> notes(std::min<std::uint64_t>(p.p_filesz, kMaxNoteSegmentSize));
    // A segment that is empty or cannot be read is passed over, and later ones still get their
    // turn. One longer than the cap is cut, which loses a note lying across the cut.
    if (notes.empty() || !read(at, notes.data(), notes.size())) continue;
    if (VisitNotesOfSegment(notes, at, p.p_align == 8 ? 8 : 4, visit)) return true;
  }
  return false;
}

std::vector<std::uint8_t> BuildIdFromMemory(ProcessMemory& memory, const MappingTable& mappings,
                                            std::uint64_t base) {
  return FindBuildId(
      [&](std::uint64_t offset, void* out, std::size_t size) {
        // A segment address below the load origin becomes a huge offset; the sum then wraps below
        // the base and the read is refused.
        return base + offset >= base && ReadChecked(memory, mappings, base + offset, out, size);
      },
      true);
}

std::vector<std::uint8_t> BuildIdFromFile(const std::string& path) {
  // O_NONBLOCK: the path names whatever the crashed process mapped; opening
  // must not wait (a FIFO), and only regular files are read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct stat info {};
  std::vector<std::uint8_t> id;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    id = FindBuildId(
        [&](std::uint64_t offset, void* out, std::size_t size) {
          // An offset below the file size also fits off_t, so the cast cannot turn it negative. A
          // short read near the end of the file counts as failure.
          return offset < static_cast<std::uint64_t>(info.st_size) &&
                 pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        },
        false);
  }
  close(fd);
  return id;
}

std::uint64_t AuxvValue(std::string_view auxv, std::uint64_t type) {
  // Entries are copied out because the text need not be aligned for them, and a cut-off last entry
  // is ignored. Since 0 stands for both a missing entry and a zero value, ReadDynamicLinkerState
  // takes it as missing.
  for (std::size_t pos = 0; pos + sizeof(Elf64_auxv_t) <= auxv.size();
       pos += sizeof(Elf64_auxv_t)) {
    Elf64_auxv_t entry;
    std::memcpy(&entry, auxv.data() + pos, sizeof entry);
    if (entry.a_type == AT_NULL) break;
    if (entry.a_type == type) return entry.a_un.a_val;
  }
  return 0;
}

std::optional<DynamicLinkerState> ReadDynamicLinkerState(ProcessMemory& memory,
                                                         const MappingTable& mappings,
                                                         std::string_view auxv) {
  const std::uint64_t phdr_address = AuxvValue(auxv, AT_PHDR);
  const std::uint64_t phnum = AuxvValue(auxv, AT_PHNUM);
  if (phdr_address == 0 || phnum == 0 || phnum > kMaxProgramHeaders) return std::nullopt;
  std::vector<Elf64_Phdr> phdrs(phnum);
  if (!ReadChecked(memory, mappings, phdr_address, phdrs.data(), phnum * sizeof(Elf64_Phdr)))
    return std::nullopt;
  // The load bias: where PT_PHDR says the headers are against where they are.
  const auto self = std::find_if(phdrs.begin(), phdrs.end(),
                                 [](const Elf64_Phdr& p) { return p.p_type == PT_PHDR; });
  const auto dynamic = std::find_if(phdrs.begin(), phdrs.end(),
                                    [](const Elf64_Phdr& p) { return p.p_type == PT_DYNAMIC; });
  if (self == phdrs.end() || dynamic == phdrs.end()) return std::nullopt;
  // Example: headers found at 0x555555554040 with a PT_PHDR address of 0x40 give bias
  // 0x555555554000; an executable loaded at its linked addresses gives 0.
  const std::uint64_t bias = phdr_address - self->p_vaddr;

  DynamicLinkerState state;
  state.dynamic = bias + dynamic->p_vaddr;
  // Rounds down to whole 16-byte entries, so the loop below never copies past the end: 504 bytes
  // become 31 * 16 = 496.
  const std::size_t dynamic_size = std::min<std::uint64_t>(dynamic->p_memsz, kMaxDynamicSize) /
                                   sizeof(Elf64_Dyn) * sizeof(Elf64_Dyn);
  state.dynamic_section.resize(dynamic_size);
  if (dynamic_size == 0 ||
      !ReadChecked(memory, mappings, state.dynamic, state.dynamic_section.data(), dynamic_size))
    return std::nullopt;
  std::uint64_t r_debug_address = 0;
  for (std::size_t pos = 0; pos < dynamic_size; pos += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    std::memcpy(&entry, state.dynamic_section.data() + pos, sizeof entry);
    if (entry.d_tag == DT_NULL) break;
    // The dynamic linker fills in this value at run time, so it has to come from process memory;
    // in the file it is not set.
    if (entry.d_tag == DT_DEBUG) r_debug_address = entry.d_un.d_val;
  }
  r_debug debug{};
  if (r_debug_address == 0 || !ReadChecked(memory, mappings, r_debug_address, &debug, sizeof debug))
    return std::nullopt;
  state.version = static_cast<std::uint32_t>(debug.r_version);
  state.brk = debug.r_brk;
  state.ldbase = debug.r_ldbase;

  // The public head of struct link_map; the list may loop, hence the cap.
  auto next = reinterpret_cast<std::uintptr_t>(debug.r_map);
  while (next != 0 && state.objects.size() < kMaxLinkMapEntries) {
    link_map entry{};
    // An unreadable node ends the walk but not the call: the objects gathered so far are still
    // returned.
    if (!ReadChecked(memory, mappings, next, &entry, sizeof entry)) break;
    LinkMapEntry object;
    object.addr = entry.l_addr;
    object.ld = reinterpret_cast<std::uintptr_t>(entry.l_ld);
    const auto name = reinterpret_cast<std::uintptr_t>(entry.l_name);
    // ReadString is not behind ReadChecked, so its limit is set here: the dumpable bytes from the
    // name onward, or 0 for a null name.
    const std::uint64_t readable = name != 0 ? mappings.DumpableBytesFrom(name) : 0;
    object.name = memory.ReadString(name, std::min<std::uint64_t>(readable, kMaxLinkMapNameSize));
    state.objects.push_back(std::move(object));
    next = reinterpret_cast<std::uintptr_t>(entry.l_next);
  }
  return state;
}

}  // namespace zq::platform::dump
