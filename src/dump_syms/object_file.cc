/*
 * Opens ELF and PE files and draws from them code ranges, public symbols and a DWARF context.
 * Ranges and publics are relative to the load address, and a symbol is kept only if it falls in a
 * code range, so the ranges must be computed first with the same load address. Errors in LLVM's
 * results are consumed even where a failure is merely skipped, since LLVM builds with error
 * checking on abort otherwise.
 */
#include "dump_syms/object_file.h"

#include <algorithm>

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

namespace zq::dump_syms {
namespace {

// How many underscores |name| starts with.
int LeadingUnderscores(llvm::StringRef name) {
  return static_cast<int>(name.size() - name.ltrim('_').size());
}

// Whether a symbol of |type| may name code. COFF symbols carry a type only
// when the compiler gave one: assembly routines linked into mingw-w64 images
// (the stack probe ___chkstk_ms among them) and the import thunks are
// external symbols without one, which LLVM reports as data. The caller
// still requires the address to lie in a code section. Names that start
// with a dot are the tools' own and name nothing a developer wrote.
bool IsCodeSymbolType(const llvm::object::SymbolRef& symbol, llvm::object::SymbolRef::Type type,
                      std::uint32_t flags) {
  if (type == llvm::object::SymbolRef::ST_Function) return true;
  if (type != llvm::object::SymbolRef::ST_Data || !llvm::isa<llvm::object::COFFObjectFile>(symbol.getObject()) ||
      (flags & llvm::object::SymbolRef::SF_Global) == 0) {
    return false;
  }
  // GNU tools give each weak definition a companion ".weak.<name>.<default>"
  // at the same address: the function itself is named already.
  auto name = symbol.getName();
  if (!name) {
    llvm::consumeError(name.takeError());
    return false;
  }
  return !name->startswith(".");
}

void AddPublic(const llvm::object::SymbolRef& symbol, std::uint64_t load_address,
               const std::vector<AddressRange>& code, SymbolModule* module, std::size_t* added) {
  auto type = symbol.getType();
  if (!type) {
    llvm::consumeError(type.takeError());
    return;
  }
  auto flags = symbol.getFlags();
  auto address = symbol.getAddress();
  auto name = symbol.getName();
  // The error tests come first so that nothing is dereferenced before it is known to hold a value;
  // the address test keeps the subtraction below from wrapping.
  if (!flags || !address || !name || !IsCodeSymbolType(symbol, *type, *flags) ||
      (*flags & llvm::object::SymbolRef::SF_Undefined) || name->empty() || *address < load_address) {
    if (!flags) llvm::consumeError(flags.takeError());
    if (!address) llvm::consumeError(address.takeError());
    if (!name) llvm::consumeError(name.takeError());
    return;
  }
  const std::uint64_t relative = *address - load_address;
  // Finds the first range starting after the address, so the one before it is the candidate. With
  // a range at 0x1000 of size 0x200, address 0x11ff is kept and 0x1200 is not.
  auto area = std::upper_bound(code.begin(), code.end(), relative,
                               [](std::uint64_t value, const AddressRange& range) { return value < range.address; });
  if (area == code.begin() || relative - std::prev(area)->address >= std::prev(area)->size) return;
  // Lower ranks are better: 0 for global, 1 for weak, 2 for local, scaled by 1024 so that
  // underscores, while fewer than that, only order names within a binding. A weak __foo gets 1026.
  // They are counted on the raw name, before demangling.
  const int binding = (*flags & llvm::object::SymbolRef::SF_Global) ? ((*flags & llvm::object::SymbolRef::SF_Weak) ? 1 : 0) : 2;
  module->publics.push_back({relative, llvm::demangle(name->str()), binding * 1024 + LeadingUnderscores(*name)});
  ++*added;
}

}  // namespace

// Defined here because the header only forward-declares the LLVM classes, and unique_ptr needs
// their full types to delete them.
OpenedObject::OpenedObject() = default;
OpenedObject::~OpenedObject() = default;
OpenedObject::OpenedObject(OpenedObject&&) noexcept = default;
OpenedObject& OpenedObject::operator=(OpenedObject&&) noexcept = default;

std::string ErrorText(llvm::Error error) { return llvm::toString(std::move(error)); }

bool OpenObject(const std::string& path, OpenedObject* opened, std::string* error) {
  auto buffer = llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
  if (!buffer) {
    *error = path + ": " + buffer.getError().message();
    return false;
  }
  auto object = llvm::object::ObjectFile::createObjectFile((*buffer)->getMemBufferRef());
  if (!object) {
    *error = path + ": not a readable ELF or PE file: " + ErrorText(object.takeError());
    return false;
  }
  // LLVM's reader also accepts other formats, such as Mach-O.
  if (!(*object)->isELF() && !(*object)->isCOFF()) {
    *error = path + ": neither an ELF nor a PE file";
    return false;
  }
  // Written only once the checks have passed, so a failure leaves |opened| as it was. The object
  // refers to the buffer's bytes, so the two must be kept together.
  opened->path = path;
  opened->buffer = std::move(*buffer);
  opened->object = std::move(*object);
  return true;
}

std::vector<AddressRange> CodeRanges(const llvm::object::ObjectFile& object, std::uint64_t load_address) {
  std::vector<AddressRange> ranges;
  for (const llvm::object::SectionRef& section : object.sections()) {
    const std::uint64_t address = section.getAddress();
    // Sections below the load address are skipped because the subtraction would wrap; 0x401000
    // with a load address of 0x400000 becomes 0x1000.
    if (!section.isText() || section.getSize() == 0 || address < load_address) continue;
    ranges.push_back({address - load_address, section.getSize()});
  }
  // AddPublic's binary search depends on this order.
  std::sort(ranges.begin(), ranges.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.address < b.address; });
  return ranges;
}

bool HasSectionWithContent(const llvm::object::ObjectFile& object, const char* name) {
  for (const llvm::object::SectionRef& section : object.sections()) {
    auto section_name = section.getName();
    if (!section_name) {
      llvm::consumeError(section_name.takeError());
      continue;
    }
    // Virtual sections have a size but no bytes in the file.
    if (*section_name == name && section.getSize() > 0 && !section.isVirtual()) return true;
  }
  return false;
}

std::size_t AddSymbolTablePublics(const llvm::object::ObjectFile& object, std::uint64_t load_address,
                                  const std::vector<AddressRange>& code, SymbolModule* module) {
  std::size_t added = 0;
  for (const llvm::object::SymbolRef& symbol : object.symbols()) {
    AddPublic(symbol, load_address, code, module, &added);
  }
  // Stripped ELF files often keep just their dynamic symbols. A function in both tables is
  // appended and counted twice.
  if (const auto* elf = llvm::dyn_cast<llvm::object::ELFObjectFileBase>(&object)) {
    for (const llvm::object::ELFSymbolRef& symbol : elf->getDynamicSymbolIterators()) {
      AddPublic(symbol, load_address, code, module, &added);
    }
  }
  return added;
}

std::unique_ptr<llvm::DWARFContext> MakeDwarfContext(const llvm::object::ObjectFile& object,
                                                     DwarfProblems* problems) {
  // Later errors are turned into text too, since that is what consumes them. One handler serves
  // errors and warnings, so the count mixes both.
  auto handler = [problems](llvm::Error error) {
    std::string text = ErrorText(std::move(error));
    if (problems->count++ == 0) problems->first = std::move(text);
  };
  return llvm::DWARFContext::create(object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "",
                                    handler, handler);
}

}  // namespace zq::dump_syms
