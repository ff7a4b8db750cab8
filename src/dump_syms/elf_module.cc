/*
 * Fills a module from an ELF file in stages: identity first, then symbol tables, DWARF functions
 * and call frame rules. ReadElfModule takes the DWARF from the binary when it has .debug_info,
 * else from a separate file that OpenDebugFile ties to it by build id or checksum. Call frame
 * rules come from the binary in both cases. Missing data leads to warnings; errors are kept for a
 * binary of the wrong kind and for a given debug file that does not fit.
 */
#include "dump_syms/elf_module.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/CRC.h>
#include <llvm/Support/MemoryBuffer.h>

#include "dump_syms/dwarf_cfi.h"
#include "dump_syms/dwarf_symbols.h"
#include "dump_syms/module_id.h"

namespace zq::dump_syms {
namespace {

using ElfObject = llvm::object::ELF64LEObjectFile;
using ElfFile = llvm::object::ELFFile<llvm::object::ELF64LE>;
namespace fs = std::filesystem;

// The cast accepts 64-bit little-endian ELF alone, and the machine field then rules out other
// processors. The result points into |opened|, which must outlive it.
const ElfObject* AsX64Elf(const OpenedObject& opened, std::string* error) {
  const auto* elf = llvm::dyn_cast<ElfObject>(opened.object.get());
  if (elf == nullptr || elf->getELFFile().getHeader().e_machine != llvm::ELF::EM_X86_64) {
    *error = opened.path + ": not an x86-64 ELF file (zq_dump_syms reads 64-bit x86 code only)";
    return nullptr;
  }
  return elf;
}

// The GNU build id of |file|, empty when it has none.
std::vector<std::uint8_t> BuildId(const ElfFile& file) {
  auto sections = file.sections();
  if (!sections) {
    llvm::consumeError(sections.takeError());
    return {};
  }
  for (const auto& section : *sections) {
    if (section.sh_type != llvm::ELF::SHT_NOTE) continue;
    // The note iterator reports a malformed note through |error|. Each path out has to consume it,
    // as LLVM may abort on an error destroyed unchecked.
    llvm::Error error = llvm::Error::success();
    for (const auto& note : file.notes(section, error)) {
      if (note.getType() == llvm::ELF::NT_GNU_BUILD_ID && note.getName() == "GNU") {
        const auto desc = note.getDesc();
        llvm::consumeError(std::move(error));
        return std::vector<std::uint8_t>(desc.begin(), desc.end());
      }
    }
    llvm::consumeError(std::move(error));
  }
  return {};
}

// The address the module's symbols are relative to: that of its first
// loadable segment (0 for shared libraries and position-independent
// executables), as stack walkers compute module offsets.
std::uint64_t LoadAddress(const ElfFile& file) {
  auto headers = file.program_headers();
  if (!headers) {
    llvm::consumeError(headers.takeError());
    return 0;
  }
  for (const auto& header : *headers) {
    // ELF sorts loadable segments by address, so the first is the lowest. In an executable linked
    // at 0x400000, a function at 0x401136 is recorded at 0x1136.
    if (header.p_type == llvm::ELF::PT_LOAD) return header.p_vaddr;
  }
  return 0;
}

struct DebugLink {
  std::string name;
  std::uint32_t crc = 0;
};

// The file's .gnu_debuglink: a file name, padding, a CRC-32 of the file.
std::optional<DebugLink> ReadDebugLink(const llvm::object::ObjectFile& object) {
  for (const llvm::object::SectionRef& section : object.sections()) {
    auto name = section.getName();
    if (!name || *name != ".gnu_debuglink") {
      if (!name) llvm::consumeError(name.takeError());
      continue;
    }
    auto contents = section.getContents();
    if (!contents) {
      llvm::consumeError(contents.takeError());
      return std::nullopt;
    }
    const llvm::StringRef data = *contents;
    const std::size_t end = data.find('\0');
    if (end == llvm::StringRef::npos || end == 0) return std::nullopt;
    // Steps over the terminator and rounds up to a multiple of 4: app.debug has 9 characters, so
    // (9 + 4) & ~3 puts the checksum at 12.
    const std::size_t crc_at = (end + 4) & ~std::size_t{3};
    if (crc_at + 4 > data.size()) return std::nullopt;
    DebugLink link{data.substr(0, end).str(), 0};
    // The lowest byte is stored first, so the loop runs backwards: bytes 78 56 34 12 give
    // 0x12345678. The cast keeps bytes above 0x7f from being sign-extended.
    for (int i = 3; i >= 0; --i) link.crc = link.crc << 8 | static_cast<std::uint8_t>(data[crc_at + i]);
    // The name gets joined to search folders, so one that holds a path is refused.
    if (link.name.find('/') != std::string::npos) return std::nullopt;
    return link;
  }
  return std::nullopt;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text = ElfCodeId(bytes);
  // Names under .build-id are in lower case. The inner cast is needed because tolower is undefined
  // for negative characters.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Opens the separate debug file of |binary|: the one given, else the first
// found that fits. False with |error| only when a given file does not fit.
bool OpenDebugFile(const DumpOptions& options, const OpenedObject& binary, const std::vector<std::uint8_t>& build_id,
                   OpenedObject* debug, Diagnostics* diagnostics, std::string* error) {
  const std::optional<DebugLink> link = ReadDebugLink(*binary.object);
  std::vector<std::string> candidates;
  const bool given = !options.debug_file.empty();
  if (given) {
    candidates.push_back(options.debug_file);
  } else {
    const std::string id = Hex(build_id);
    // The first byte names the folder and the rest the file: id abcdef01 becomes
    // .build-id/ab/cdef01.debug. An empty or one-byte id leaves no file name.
    if (id.size() > 2) {
      for (const std::string& dir : options.debug_dirs) {
        candidates.push_back(dir + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug");
      }
    }
    if (link) {
      std::error_code ec;
      const fs::path folder = fs::absolute(binary.path, ec).parent_path();
      candidates.push_back((folder / link->name).string());
      candidates.push_back((folder / ".debug" / link->name).string());
      for (const std::string& dir : options.debug_dirs) {
        // Joined as text because the folder is absolute, and the path operator / would drop |dir|
        // in its favour. /usr/lib/debug and /usr/bin give /usr/lib/debug/usr/bin.
        candidates.push_back(dir + folder.string() + "/" + link->name);
      }
    }
  }
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    // Guessed places without a file are passed over silently, as is the binary itself, which its
    // own link may name. A given file skips this test, so a failure to open it becomes the error.
    if (!given && (!fs::is_regular_file(candidate, ec) || fs::equivalent(candidate, binary.path, ec))) continue;
    OpenedObject opened;
    std::string problem;
    const ElfObject* elf = OpenObject(candidate, &opened, &problem) ? AsX64Elf(opened, &problem) : nullptr;
    if (elf != nullptr) {
      const std::vector<std::uint8_t> id = BuildId(elf->getELFFile());
      // A build id on either side makes the ids decide, so a file lacking the binary's id does not
      // fit. The checksum, taken over the whole debug file, counts only when neither has an id.
      if (!build_id.empty() || !id.empty()) {
        if (id != build_id) problem = candidate + ": its build id " + Hex(id) + " is not the binary's " + Hex(build_id);
      } else if (!link || llvm::crc32(llvm::arrayRefFromStringRef(opened.buffer->getBuffer())) != link->crc) {
        problem = candidate + ": neither a build id nor the checksum of .gnu_debuglink ties it to the binary";
      }
    }
    if (problem.empty()) {
      *debug = std::move(opened);
      return true;
    }
    if (given) {
      *error = problem;
      return false;
    }
    diagnostics->Warn("ignored " + problem);
  }
  // Finding nothing is no failure: |debug| is left without an object, which the caller tests.
  return true;
}

}  // namespace

bool ReadElfModule(const DumpOptions& options, const OpenedObject& binary, SymbolModule* module,
                   Diagnostics* diagnostics, std::string* error) {
  const ElfObject* elf = AsX64Elf(binary, error);
  if (elf == nullptr) return false;
  const ElfFile& file = elf->getELFFile();
  const std::vector<std::uint8_t> build_id = BuildId(file);
  const std::uint64_t load_address = LoadAddress(file);
  module->os = "Linux";
  module->arch = "x86_64";
  // A dump names a module by the file it mapped: a link's target
  // ("libstdc++.so.6" is "libstdc++.so.6.0.30").
  std::error_code ec;
  const fs::path real = fs::canonical(binary.path, ec);
  module->debug_file = !options.module_name.empty() ? options.module_name
                       : ec                          ? std::string(BaseName(binary.path))
                                                     : real.filename().string();
  if (!build_id.empty()) {
    module->debug_id = ElfDebugId(build_id);
    module->code_id = ElfCodeId(build_id);
  } else {
    // The debug id is made from the bytes of .text instead; a missing or unreadable section leaves
    // them empty. The code id is not set on this path.
    std::vector<std::uint8_t> text;
    for (const llvm::object::SectionRef& section : binary.object->sections()) {
      auto name = section.getName();
      if (!name || *name != ".text") {
        if (!name) llvm::consumeError(name.takeError());
        continue;
      }
      auto contents = section.getContents();
      if (contents) {
        text.assign(contents->bytes_begin(), contents->bytes_end());
      } else {
        llvm::consumeError(contents.takeError());
      }
    }
    module->debug_id = ElfTextHashDebugId(text);
    diagnostics->Warn(binary.path + ": no GNU build id: the id is made from the code, and dumps of this "
                      "module carry no id to match it (link with -Wl,--build-id)");
  }
  if (options.header_only) return true;

  // The binary's load address and code ranges also serve a separate debug file, which keeps the
  // addresses the binary was linked at.
  const std::vector<AddressRange> code = CodeRanges(*binary.object, load_address);
  AddSymbolTablePublics(*binary.object, load_address, code, module);

  // Declared before the contexts and so destroyed after them: debug_context reads from the object
  // held here.
  OpenedObject debug;
  const llvm::object::ObjectFile* dwarf_file = nullptr;
  if (HasSectionWithContent(*binary.object, ".debug_info")) {
    dwarf_file = binary.object.get();
  } else {
    if (!OpenDebugFile(options, binary, build_id, &debug, diagnostics, error)) return false;
    if (debug.object) {
      dwarf_file = debug.object.get();
      AddSymbolTablePublics(*debug.object, load_address, code, module);
    }
  }

  DwarfProblems problems;
  // Made even when the DWARF is elsewhere: a stripped binary keeps its .eh_frame, while a separate
  // debug file usually has that section without content.
  std::unique_ptr<llvm::DWARFContext> binary_context = MakeDwarfContext(*binary.object, &problems);
  std::unique_ptr<llvm::DWARFContext> debug_context;
  // A debug file that fits may hold symbols only; its publics stay in the module and the warning
  // below still applies.
  if (dwarf_file != nullptr && !HasSectionWithContent(*dwarf_file, ".debug_info")) dwarf_file = nullptr;
  if (dwarf_file == nullptr) {
    diagnostics->Warn(binary.path + ": no debug information (no DWARF, and no separate debug file found): "
                      "only PUBLIC and STACK CFI records");
  } else {
    llvm::DWARFContext* context = binary_context.get();
    if (dwarf_file != binary.object.get()) {
      debug_context = MakeDwarfContext(*dwarf_file, &problems);
      context = debug_context.get();
    }
    ReadDwarfSymbols(*context, load_address, code, options.inlines, module);
  }
  if (options.cfi) {
    const DwarfCfiSummary cfi = ReadDwarfCfi(*binary_context, load_address, &module->cfi);
    if (cfi.refused > 0) {
      diagnostics->Warn(binary.path + ": " + std::to_string(cfi.refused) +
                        " call frame entries left out; the first: " + cfi.first_problem);
    }
    if (cfi.functions == 0) {
      diagnostics->Warn(binary.path + ": no call frame information (.eh_frame, .debug_frame): walks scan "
                        "the stack through this module's frames");
    }
  }
  // Checked last, because the contexts parse on demand, while the readers above run, and both were
  // given the same |problems|.
  if (problems.count > 0) {
    diagnostics->Warn(binary.path + ": " + std::to_string(problems.count) +
                      " problems in the debug information; the first: " + problems.first);
  }
  return true;
}

}  // namespace zq::dump_syms
