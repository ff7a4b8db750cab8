/*
 * Fills a SymbolModule from an x86-64 PE image: its identity, public symbols, functions and call
 * frame records. ReadPeModule takes the identity from the headers and the CodeView record, then
 * names from the export and symbol tables, then functions from a matching PDB and from DWARF.
 * AddCfi comes last, as it uses the names and functions gathered so far to find routines that no
 * unwind record covers. An image that is not x86-64 PE, a PDB given by the user that does not fit,
 * or a chosen PDB that cannot be read makes the whole call fail; other gaps become warnings.
 */
#include "dump_syms/pe_module.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/CVDebugRecord.h>

#include "dump_syms/dwarf_cfi.h"
#include "dump_syms/dwarf_symbols.h"
#include "dump_syms/module_id.h"
#include "dump_syms/pdb_symbols.h"
#include "dump_syms/pe_image.h"
#include "dump_syms/pe_unwind.h"
#include "dump_syms/push_frame_cfi.h"

namespace zq::dump_syms {
namespace {

namespace fs = std::filesystem;
using llvm::object::COFFObjectFile;

// Entries of the image's folder looked through for a PDB named in another case.
constexpr std::size_t kMaxFolderEntries = 100000;

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char holds for
  // bytes above 0x7F.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// While |present| is false the other fields keep their defaults and mean nothing.
struct CodeViewRecord {
  bool present = false;
  std::array<std::uint8_t, 16> guid{};
  std::uint32_t age = 0;
  std::string pdb_path;
};

// An unreadable debug directory gives a warning and an absent record, not a failure. A record with
// a signature other than PDB70 also counts as absent, since only that layout has the GUID read
// here.
CodeViewRecord ReadCodeView(const COFFObjectFile& coff, Diagnostics* diagnostics, const std::string& path) {
  CodeViewRecord record;
  const llvm::codeview::DebugInfo* info = nullptr;
  llvm::StringRef pdb_path;
  if (llvm::Error error = coff.getDebugPDBInfo(info, pdb_path)) {
    diagnostics->Warn(path + ": its debug directory cannot be read: " + ErrorText(std::move(error)));
    return record;
  }
  if (info == nullptr || info->Signature.CVSignature != llvm::OMF::Signature::PDB70) return record;
  record.present = true;
  std::copy(std::begin(info->PDB70.Signature), std::end(info->PDB70.Signature), record.guid.begin());
  record.age = info->PDB70.Age;
  record.pdb_path = pdb_path.str();
  return record;
}

// The PDB to read: the one given, else the first found whose GUID is the
// record's. Empty when there is none; false with |error| only when a given
// PDB does not fit.
bool FindPdb(const DumpOptions& options, const OpenedObject& binary, const CodeViewRecord& record,
             std::string* pdb, Diagnostics* diagnostics, std::string* error) {
  std::vector<std::string> candidates;
  // A PDB given by the user is the only candidate and must fit. One that was searched for may
  // fail, and the next is tried.
  const bool given = !options.debug_file.empty();
  std::error_code ec;
  const fs::path folder = fs::absolute(binary.path, ec).parent_path();
  if (given) {
    candidates.push_back(options.debug_file);
  } else {
    // Candidates in order of preference: the path recorded in the image, that file name beside the
    // image, then the image's own name with .pdb. For app.exe the last is app.pdb in the same
    // folder.
    if (!record.pdb_path.empty()) {
      candidates.push_back(record.pdb_path);
      candidates.push_back((folder / std::string(BaseName(record.pdb_path))).string());
    }
    candidates.push_back((folder / fs::path(binary.path).stem()).string() + ".pdb");
    // Windows names files without regard to case: "App.PDB" may be "app.pdb" here.
    const std::vector<std::string> wanted = {Lower(BaseName(record.pdb_path)),
                                             Lower(fs::path(binary.path).stem().string() + ".pdb")};
    // Bounds the scan, so an image in a huge folder does not hold up the run. Files that match
    // only by case join the end of the list, after the exact names.
    std::size_t seen = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && seen++ < kMaxFolderEntries;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (std::find(wanted.begin(), wanted.end(), Lower(name)) != wanted.end()) candidates.push_back(it->path().string());
    }
  }
  // Canonical paths already examined. One file often appears under several candidates, and without
  // this it would be read, and warned about, more than once.
  std::vector<fs::path> tried;
  for (const std::string& candidate : candidates) {
    // A searched path that does not exist is passed over silently. A given one goes on to
    // ReadPdbIdentity, so that its absence is reported as an error.
    if (!given && !fs::is_regular_file(candidate, ec)) continue;
    const fs::path canonical = fs::weakly_canonical(candidate, ec);
    if (std::find(tried.begin(), tried.end(), canonical) != tried.end()) continue;
    tried.push_back(canonical);
    PdbIdentity identity;
    std::string problem;
    // Only an unreadable file or a different GUID refuses a candidate. A missing CodeView record
    // or a different age leaves |problem| empty: the PDB is accepted with a warning.
    if (ReadPdbIdentity(candidate, &identity, &problem)) {
      if (!record.present) {
        diagnostics->Warn(binary.path + ": no CodeView record to tie " + candidate + " to the image; read anyway");
      } else if (identity.guid != record.guid) {
        problem = candidate + ": its GUID " + PeDebugId(identity.guid, identity.age) +
                  " is not the one the image names (" + PeDebugId(record.guid, record.age) + ")";
      } else if (identity.age != record.age) {
        diagnostics->Warn(candidate + ": age " + std::to_string(identity.age) + ", the image names age " +
                          std::to_string(record.age) + " (the PDB was updated after the link)");
      }
    }
    if (problem.empty()) {
      *pdb = candidate;
      return true;
    }
    if (given) {
      *error = problem;
      return false;
    }
    diagnostics->Warn("ignored " + problem);
  }
  // True with |pdb| left untouched means that no PDB was found, which the caller tells by its
  // being empty.
  return true;
}

// The image's sections as the loader lays them out.
PeImage MapImage(const COFFObjectFile& coff) {
  // The sections hold views into the object's data, not copies, so |coff| must outlive the image
  // returned. A section whose contents cannot be read keeps its address range and reads as zeros.
  std::vector<PeImage::Section> sections;
  for (const llvm::object::SectionRef& ref : coff.sections()) {
    const llvm::object::coff_section* section = coff.getCOFFSection(ref);
    llvm::ArrayRef<std::uint8_t> data;
    if (llvm::Error error = coff.getSectionContents(section, data)) {
      llvm::consumeError(std::move(error));
      data = {};
    }
    // A virtual size of 0 falls back to the size of the raw data; otherwise no address would fall
    // inside the section.
    const std::uint32_t size = section->VirtualSize != 0 ? section->VirtualSize : section->SizeOfRawData;
    sections.push_back({section->VirtualAddress, size,
                        std::string_view(reinterpret_cast<const char*>(data.data()), data.size())});
  }
  return PeImage(std::move(sections));
}

// Adds the named exports as public symbols and returns how many there were.
std::size_t AddExports(const COFFObjectFile& coff, SymbolModule* module) {
  std::size_t added = 0;
  for (const llvm::object::ExportDirectoryEntryRef& entry : coff.export_directories()) {
    llvm::StringRef name;
    std::uint32_t rva = 0;
    bool forwarder = false;
    if (llvm::Error error = entry.isForwarder(forwarder)) {
      llvm::consumeError(std::move(error));
      continue;
    }
    // A forwarder's RVA leads to a string that names an export of another DLL, not to code in this
    // image.
    if (forwarder) continue;
    llvm::Error name_error = entry.getSymbolName(name);
    llvm::Error rva_error = entry.getExportRVA(rva);
    const bool readable = !name_error && !rva_error;
    // Both errors are consumed even on success or after the other failed, because LLVM's checked
    // builds abort when an unhandled Error is destroyed.
    llvm::consumeError(std::move(name_error));
    llvm::consumeError(std::move(rva_error));
    // An export known only by its ordinal has no name to record.
    if (!readable || name.empty() || rva == 0) continue;
    module->publics.push_back({rva, name.str(), 0});
    ++added;
  }
  return added;
}

// The named routines of |code| that no CFI record of |module| covers, each
// up to the next name or the end of its section.
std::vector<AddressRange> RoutinesWithoutCfi(const SymbolModule& module, const std::vector<AddressRange>& code) {
  // With names at 0x1000, 0x1040 and 0x1100, a CFI record of 0x1040-0x1080 and code at
  // 0x1000-0x1200, the result is 0x1000-0x1040 and 0x1100-0x1200.
  std::vector<std::uint64_t> starts;
  for (const PublicRecord& symbol : module.publics) starts.push_back(symbol.address);
  for (const FunctionRecord& function : module.functions) starts.push_back(function.address);
  std::sort(starts.begin(), starts.end());
  // A routine is often both a public and a function. Left in twice, the first copy would end at
  // the second and have size 0.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::map<std::uint64_t, std::uint64_t> covered;  // start -> end
  for (const CfiRecord& record : module.cfi) covered.emplace(record.address, record.address + record.size);
  std::vector<AddressRange> routines;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    auto after = covered.upper_bound(starts[i]);
    // The record before |after| is the last to start at or below this address; if it ends beyond
    // the address, the routine already has CFI.
    if (after != covered.begin() && std::prev(after)->second > starts[i]) continue;
    auto area = std::find_if(code.begin(), code.end(), [&](const AddressRange& range) {
      return starts[i] >= range.address && starts[i] - range.address < range.size;
    });
    // Names outside the code ranges, such as exported data, are no routines.
    if (area == code.end()) continue;
    std::uint64_t end = area->address + area->size;
    if (i + 1 < starts.size()) end = std::min(end, starts[i + 1]);
    if (after != covered.end()) end = std::min(end, after->first);
    routines.push_back({starts[i], end - starts[i]});
  }
  return routines;
}

// Adds call frame records from three sources in falling order of preference: DWARF, the image's
// unwind table, and push-frame analysis of what remains. The last must see the records of the
// others in |module|, or it would describe the same code again.
void AddCfi(const COFFObjectFile& coff, llvm::DWARFContext* dwarf, const std::vector<AddressRange>& code,
            SymbolModule* module, Diagnostics* diagnostics, const std::string& path) {
  std::map<std::uint64_t, std::uint64_t> covered;  // start -> end of DWARF's records
  if (dwarf != nullptr) {
    // Only records appended from here on are DWARF's; any already in the module must not enter
    // |covered|.
    const std::size_t before = module->cfi.size();
    const DwarfCfiSummary summary = ReadDwarfCfi(*dwarf, coff.getImageBase(), &module->cfi);
    for (std::size_t i = before; i < module->cfi.size(); ++i) {
      covered.emplace(module->cfi[i].address, module->cfi[i].address + module->cfi[i].size);
    }
    if (summary.refused > 0) {
      diagnostics->Warn(path + ": " + std::to_string(summary.refused) +
                        " DWARF call frame entries left out; the first: " + summary.first_problem);
    }
  }
  const PeImage image = MapImage(coff);
  const llvm::object::data_directory* table = coff.getDataDirectory(llvm::COFF::EXCEPTION_TABLE);
  if (table == nullptr || table->Size == 0) {
    // The warning is due only if DWARF gave no records either; the push-frame analysis runs in
    // both cases.
    if (covered.empty()) {
      diagnostics->Warn(path + ": no unwind information (.pdata): walks scan the stack through this module's frames");
    }
    AddPushFrameCfi(image, RoutinesWithoutCfi(*module, code), &module->cfi);
    return;
  }
  // Collected apart from the module's records, so that each can first be checked against DWARF's.
  std::vector<CfiRecord> unwind;
  const PeUnwindSummary summary = AddPeUnwindCfi(image, table->RelativeVirtualAddress, table->Size, &unwind);
  if (summary.refused > 0) {
    diagnostics->Warn(path + ": " + std::to_string(summary.refused) + " of " +
                      std::to_string(summary.functions + summary.refused) +
                      " unwind entries left out; the first: " + summary.first_problem);
  }
  // DWARF describes every instruction, epilogs too: its records stand where
  // both describe a function.
  for (CfiRecord& record : unwind) {
    // Drops an unwind record that overlaps a DWARF one in any byte. With DWARF at 0x1000-0x1050,
    // the first test rejects a record starting at 0x1000 or 0x1020, the second one of
    // 0xFF0-0x1010, which starts before but reaches in. A record at 0x1050 is kept.
    auto next = covered.upper_bound(record.address);
    if (next != covered.begin() && std::prev(next)->second > record.address) continue;
    if (next != covered.end() && next->first < record.address + record.size) continue;
    module->cfi.push_back(std::move(record));
  }
  // Assembly routines linked in without unwind information.
  AddPushFrameCfi(image, RoutinesWithoutCfi(*module, code), &module->cfi);
}

}  // namespace

// The order of the steps counts: the identity comes before the header-only exit, and names and
// functions before AddCfi. On failure |module| may already be partly filled.
bool ReadPeModule(const DumpOptions& options, const OpenedObject& binary, SymbolModule* module,
                  Diagnostics* diagnostics, std::string* error) {
  const auto* coff = llvm::dyn_cast<COFFObjectFile>(binary.object.get());
  // The PE32+ header is null for a 32-bit image, and |SizeOfImage| is read through it below, so
  // this check must come first.
  if (coff == nullptr || coff->getPE32PlusHeader() == nullptr ||
      coff->getMachine() != llvm::COFF::IMAGE_FILE_MACHINE_AMD64) {
    *error = binary.path + ": not an x86-64 PE image (zq_dump_syms reads 64-bit x86 code only)";
    return false;
  }
  const std::string image_name(BaseName(binary.path));
  module->os = "windows";
  module->arch = "x86_64";
  module->code_file = image_name;
  module->code_id = PeCodeId(coff->getTimeDateStamp(), coff->getPE32PlusHeader()->SizeOfImage);
  const CodeViewRecord record = ReadCodeView(*coff, diagnostics, binary.path);
  if (record.present && !BaseName(record.pdb_path).empty()) {
    module->debug_file = std::string(BaseName(record.pdb_path));
    module->debug_id = PeDebugId(record.guid, record.age);
  } else {
    // Without a usable record the name is derived from the image: app.exe gives app.pdb. A record
    // whose path has no file name ends up here too.
    module->debug_file = fs::path(image_name).stem().string() + ".pdb";
    module->debug_id = PeDebugId(std::array<std::uint8_t, 16>{}, 0);
    diagnostics->Warn(binary.path + ": no CodeView record (PDB name, GUID, age): dumps carry no debug id for "
                      "this module, so no walker finds this symbol file (link with -Wl,--pdb= or /DEBUG)");
  }
  // Succeeds before any symbol table, PDB or DWARF is looked at.
  if (options.header_only) return true;

  const std::uint64_t image_base = coff->getImageBase();
  const std::vector<AddressRange> code = CodeRanges(*coff, image_base);
  AddExports(*coff, module);
  AddSymbolTablePublics(*coff, image_base, code, module);

  // Both may hold functions: a clang and lld image has its own code in the
  // PDB and mingw-w64's run-time in DWARF; mingw-w64's linker writes a PDB
  // (--pdb=) that holds no symbols beside the image's DWARF.
  const bool has_dwarf = HasSectionWithContent(*coff, ".debug_info");
  std::string pdb;
  if (!FindPdb(options, binary, record, &pdb, diagnostics, error)) return false;
  // Declared before |dwarf| so that it is destroyed after the context, which is created with its
  // address.
  DwarfProblems problems;
  std::unique_ptr<llvm::DWARFContext> dwarf;
  // An image may have call frame sections but no .debug_info, so the context is also made for
  // AddCfi alone. Since |has_dwarf| is part of the condition, the dereference further down finds a
  // context whenever it is reached.
  if (has_dwarf || HasSectionWithContent(*coff, ".debug_frame") || HasSectionWithContent(*coff, ".eh_frame")) {
    dwarf = MakeDwarfContext(*coff, &problems);
  }
  if (!pdb.empty() && !ReadPdbSymbols(pdb, options.inlines, module, diagnostics, error)) return false;
  if (has_dwarf) ReadDwarfSymbols(*dwarf, image_base, code, options.inlines, module);
  if (pdb.empty() && !has_dwarf) {
    diagnostics->Warn(binary.path + ": no debug information (no PDB found, no DWARF): only PUBLIC and STACK "
                      "CFI records");
  } else if (pdb.empty() && record.present) {
    diagnostics->Warn(binary.path + ": no PDB found (its CodeView record names " + module->debug_file +
                      "): functions come from its DWARF only");
  }
  if (options.cfi) AddCfi(*coff, dwarf.get(), code, module, diagnostics, binary.path);
  // Reported last, so that problems met while reading the DWARF symbols and call frames can be
  // part of the count.
  if (problems.count > 0) {
    diagnostics->Warn(binary.path + ": " + std::to_string(problems.count) +
                      " problems in the debug information; the first: " + problems.first);
  }
  return true;
}

}  // namespace zq::dump_syms
