// FUNC, line, INLINE and INLINE_ORIGIN records from DWARF debugging
// information (ELF files, and PE images built by mingw-w64), read with
// LLVM's DWARF reader.
#ifndef ZQ_DUMP_SYMS_DWARF_SYMBOLS_H_
#define ZQ_DUMP_SYMS_DWARF_SYMBOLS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dump_syms/symbol_module.h"

namespace llvm {
class DWARFContext;
}

namespace zq::dump_syms {

struct DwarfSymbolsSummary {
  std::size_t units = 0;      // compile units read
  std::size_t functions = 0;  // FUNC records made
};

// Appends to |module| a FUNC record for each piece of code of each function
// that |context| describes, with the line records of the piece and, with
// |inlines|, the functions inlined into it (nested as the DWARF nests them;
// the call site's line and file from DW_AT_call_line and DW_AT_call_file).
// Addresses become the DWARF's minus |load_address|. Only code inside
// |code| (the module's executable sections, sorted, relative addresses) is
// taken: a linker leaves discarded functions at address 0 or at the top of
// the address space. Names are demangled linkage names, else the name
// qualified by its namespaces and classes. Problems of the DWARF go to the
// context's error handlers.
DwarfSymbolsSummary ReadDwarfSymbols(llvm::DWARFContext& context, std::uint64_t load_address,
                                     const std::vector<AddressRange>& code, bool inlines,
                                     SymbolModule* module);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_DWARF_SYMBOLS_H_
