/*
 * Gathers Crashpad annotations from the ELF files mapped in another process. The handle gives a
 * pid, the pid's maps text gives a mapping table, and a file mapped from offset 0 is searched for
 * the note that leads to its record. Memory is read through one reader that asks the table first,
 * so the table has to be built before it.
 */
#include "platform/crashpad_annotations.h"

#include <elf.h>

#include <cstring>
#include <set>

#include "platform/file_io.h"
#include "platform/linux/elf_image.h"
#include "platform/linux/proc_maps.h"
#include "platform/process.h"

namespace zq::platform {
namespace {

constexpr std::uint32_t kInfoNoteType = 0x4f464e49;  // "INFO"
constexpr char kInfoNoteName[] = "Crashpad";        // with its zero: 9 bytes

// The address of the info record of the ELF image mapped at |base|, or 0
// when it has none: the INFO note's descriptor holds the record's offset
// from the descriptor itself.
std::uint64_t FindInfoRecord(const MemoryReader& read, std::uint64_t base) {
  std::uint64_t record = 0;
  dump::VisitElfNotes(
      [&](std::uint64_t offset, void* out, std::size_t size) { return read(base + offset, out, size); },
      true, [&](const dump::ElfNote& note) {
        if (note.type != kInfoNoteType || note.desc.size() != sizeof(std::int64_t) ||
            note.name != std::string_view(kInfoNoteName, sizeof kInfoNoteName))
          return false;
        std::int64_t offset = 0;
        std::memcpy(&offset, note.desc.data(), sizeof offset);
        // Unsigned addition wraps, so a negative offset works too: base 0x10000, descriptor at
        // 0x300 and offset -0x100 give 0x10200.
        record = base + note.desc_offset + static_cast<std::uint64_t>(offset);
        return true;
      });
  return record;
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
    // The ELF header lies at file offset 0, so only a mapping that starts there can be the image's
    // base.
    if (!mapping.IsFile() || mapping.offset != 0 || !mapping.IsDumpable()) continue;
    const std::string path(mapping.FilePath());
    // The path is recorded before the magic check, so the first mapping of a file decides for its
    // later ones.
    if (!seen.insert(path).second) continue;
    char magic[SELFMAG];
    if (!read(mapping.start, magic, sizeof magic) || std::memcmp(magic, ELFMAG, SELFMAG) != 0)
      continue;
    ModuleAnnotationsRead module;
    module.module_name = path;
    const std::uint64_t record = FindInfoRecord(read, mapping.start);
    // No record still counts as ok, with no annotations; a record that fails to parse keeps its
    // module in the result.
    module.ok = record == 0 || ParseCrashpadInfo(read, record, &module.annotations, &module.error);
    modules.push_back(std::move(module));
  }
  return modules;
}

}  // namespace zq::platform
