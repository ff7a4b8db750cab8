/*
 * Derives modules from the mapping table and writes them as a module list stream. Neighbouring
 * mappings of one file are grouped into a run, and a run with executable code, or the vDSO,
 * becomes a module with a build id if one is found. The module containing the entry address is
 * then moved to the front. When writing, names and build id records go out before the list,
 * because its entries hold their offsets.
 */
#include "minidump_writer/linux/module_list.h"

#include <elf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "minidump_writer/linux/minidump_file_writer.h"
#include "platform/linux/elf_image.h"
#include "platform/linux/process_memory.h"

namespace zq::minidump_writer::dump {
namespace {

// Compares the path as well as inode and device, so two names of one file count as different
// files.
bool SameFile(const Mapping& a, const Mapping& b) {
  return a.inode == b.inode && a.device_major == b.device_major &&
         a.device_minor == b.device_minor && a.path == b.path;
}

// The build id of |path| on this system's disk when the file there is the
// one mapped (its inode and device); empty otherwise.
std::vector<std::uint8_t> BuildIdOfMappedFile(const std::string& path, const Mapping& mapping) {
  // The path may by now lead to another file, so its identity is compared with the mapping's
  // before the build id is read.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != mapping.inode ||
      major(info.st_dev) != mapping.device_major || minor(info.st_dev) != mapping.device_minor)
    return {};
  return BuildIdFromFile(path);
}

// An empty result means that no build id was found, and the module is still listed. A path that
// FilePath() shortens is not opened, since the raw text is then not the plain file name.
std::vector<std::uint8_t> FindBuildIdFor(const ProcessSnapshot& process, const ModuleInfo& module,
                                         const Mapping& first) {
  std::vector<std::uint8_t> id;
  if (process.memory == nullptr) {
    // No access to the process: the files as this process sees them, then
    // through the process's root (its mount namespace), if that is allowed.
    if (!first.IsFile() || first.FilePath().size() != first.path.size()) return id;
    id = BuildIdOfMappedFile(first.path, first);
    if (id.empty()) id = BuildIdOfMappedFile("/proc/" + std::to_string(process.pid) + "/root" + first.path, first);
    return id;
  }
  // Only a first mapping at file offset 0 has the ELF header at the module's base, which the
  // memory reader is given.
  if (first.offset == 0) id = BuildIdFromMemory(*process.memory, process.mappings, module.base);
  if (id.empty() && first.IsFile() && first.FilePath().size() == first.path.size()) {
    // The file as the crashed process sees it (its mount namespace).
    id = BuildIdFromFile("/proc/" + std::to_string(process.pid) + "/root" + first.path);
  }
  return id;
}

}  // namespace

// Mappings are taken in table order, and each run is consumed whole. For one file at offsets 0,
// 0x1000, 0x3000 and 0 again, the first three form one run and the fourth starts another. The
// indices stored in a module refer to this table and hold only while it is unchanged.
std::vector<ModuleInfo> FindModules(const ProcessSnapshot& process) {
  const std::vector<Mapping>& maps = process.mappings.mappings();
  std::vector<ModuleInfo> modules;
  for (std::size_t i = 0; i < maps.size() && modules.size() < kMaxModules;) {
    const Mapping& first = maps[i];
    std::size_t last = i;
    if (first.IsFile()) {
      // A file's run of mappings; a new run starts where offset 0 reappears.
      while (last + 1 < maps.size() && SameFile(maps[last + 1], first) &&
             maps[last + 1].offset != 0)
        ++last;
    }
    // The flag may sit on any mapping of the run, as the first one often holds only headers and
    // read-only data.
    const bool executable = std::any_of(maps.begin() + static_cast<std::ptrdiff_t>(i),
                                        maps.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                                        [](const Mapping& m) { return m.executable; });
    const bool vdso = first.path == "[vdso]";
    if ((first.IsFile() && executable) || vdso) {
      ModuleInfo module;
      module.base = first.start;
      module.end = maps[last].end;
      module.name = vdso ? "linux-gate.so" : std::string(first.FilePath());
      module.first_mapping = i;
      module.last_mapping = last;
      module.build_id = FindBuildIdFor(process, module, first);
      modules.push_back(std::move(module));
    }
    i = last + 1;
  }
  const std::uint64_t entry = AuxvValue(process.auxv, AT_ENTRY);
  const auto main = std::find_if(modules.begin(), modules.end(), [entry](const ModuleInfo& m) {
    return entry >= m.base && entry < m.end;
  });
  // Rotating, unlike swapping, keeps the other modules in their order: A, B, main, C becomes main,
  // A, B, C. If no module holds the entry address, the order stays as found.
  if (main != modules.end()) std::rotate(modules.begin(), main, main + 1);
  return modules;
}

bool WriteModuleList(MinidumpFileWriter& writer, const std::vector<ModuleInfo>& modules) {
  std::vector<minidump::Module> entries(modules.size());
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const ModuleInfo& module = modules[i];
    minidump::Module& entry = entries[i];
    entry = {};
    entry.base_of_image = module.base;
    // The field has 32 bits, so a larger span is capped rather than wrapped.
    entry.size_of_image =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(module.end - module.base, UINT32_MAX));
    if (!writer.AppendString(module.name, &entry.module_name_rva)) return false;
    // Without a build id the record's location stays zero, which marks it as absent.
    if (!module.build_id.empty()) {
      std::vector<std::uint8_t> record(sizeof(minidump::CvInfoElfHeader) + module.build_id.size());
      const minidump::CvInfoElfHeader header{minidump::kCvInfoElfSignature};
      std::memcpy(record.data(), &header, sizeof header);
      std::memcpy(record.data() + sizeof header, module.build_id.data(), module.build_id.size());
      if (!writer.Append(record.data(), record.size(), &entry.cv_record)) return false;
    }
  }
  const minidump::ModuleListHeader header{static_cast<std::uint32_t>(entries.size())};
  minidump::LocationDescriptor where{};
  // Header and entries are appended back to back, so the header's location, widened below, covers
  // the whole list.
  if (!writer.Align(8) || !writer.AppendObject(header, &where) ||
      !writer.Append(entries.data(), entries.size() * sizeof(minidump::Module)))
    return false;
  where.data_size =
      static_cast<std::uint32_t>(sizeof header + entries.size() * sizeof(minidump::Module));
  return writer.AddStream(minidump::kModuleListStream, where);
}

}  // namespace zq::minidump_writer::dump
