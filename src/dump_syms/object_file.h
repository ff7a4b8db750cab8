// Opening ELF and PE files with LLVM's object reader, and what both kinds
// of file tell the same way: where their code lies, their symbol tables,
// their DWARF.
#ifndef ZQ_DUMP_SYMS_OBJECT_FILE_H_
#define ZQ_DUMP_SYMS_OBJECT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dump_syms/symbol_module.h"

namespace llvm {
class DWARFContext;
class Error;
class MemoryBuffer;
namespace object {
class ObjectFile;
}  // namespace object
}  // namespace llvm

namespace zq::dump_syms {

// A file mapped into memory and read as an object file.
struct OpenedObject {
  OpenedObject();
  ~OpenedObject();
  OpenedObject(OpenedObject&&) noexcept;
  OpenedObject& operator=(OpenedObject&&) noexcept;

  std::string path;
  std::unique_ptr<llvm::MemoryBuffer> buffer;
  std::unique_ptr<llvm::object::ObjectFile> object;
};

// Opens |path| as an ELF or PE file. False with |error| ("<path>: <why>")
// when it cannot be read or is of another kind.
bool OpenObject(const std::string& path, OpenedObject* opened, std::string* error);

// The text of |error|, which it consumes.
std::string ErrorText(llvm::Error error);

// The address ranges of the executable sections of |object|, minus
// |load_address|, sorted.
std::vector<AddressRange> CodeRanges(const llvm::object::ObjectFile& object, std::uint64_t load_address);

// Whether |object| has a section |name| with content (".debug_info").
bool HasSectionWithContent(const llvm::object::ObjectFile& object, const char* name);

// Appends a PUBLIC record for each defined function symbol of |object| in
// |code| (ELF: its symbol table and dynamic symbols; PE: its COFF symbol
// table), names demangled. Global names rank before weak, weak before local
// ones, fewer leading underscores first. Returns how many it appended.
std::size_t AddSymbolTablePublics(const llvm::object::ObjectFile& object, std::uint64_t load_address,
                                  const std::vector<AddressRange>& code, SymbolModule* module);

// Problems that LLVM's DWARF reader reported while reading one file.
struct DwarfProblems {
  std::size_t count = 0;
  std::string first;
};

// A DWARF context over |object| whose error and warning handlers count into
// |problems| (which must outlive it) instead of printing.
std::unique_ptr<llvm::DWARFContext> MakeDwarfContext(const llvm::object::ObjectFile& object,
                                                     DwarfProblems* problems);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_OBJECT_FILE_H_
