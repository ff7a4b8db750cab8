// STACK CFI records from DWARF call frame information (.eh_frame,
// .debug_frame) of x86-64 code, read with LLVM's DWARF reader.
#ifndef ZQ_DUMP_SYMS_DWARF_CFI_H_
#define ZQ_DUMP_SYMS_DWARF_CFI_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dump_syms/symbol_module.h"

namespace llvm {
class DWARFContext;
}

namespace zq::dump_syms {

struct DwarfCfiSummary {
  std::size_t functions = 0;  // FDEs turned into CFI records
  std::size_t refused = 0;    // FDEs left out
  std::string first_problem;  // why the first one was left out
};

// Appends to |out| one CFI record per FDE of the context's .eh_frame and,
// for code that it does not cover, of its .debug_frame: the rules of the
// FDE's first row, then the changes of each row after it. Addresses become
// the DWARF's minus |load_address|. Where a walker could not compute the
// frame address (CFA) or the return address (a DWARF expression, a register
// it does not restore), the record ends: an FDE that starts so is left out
// and counted. An FDE whose return address is undefined (the outermost
// frame of a stack) is left out without counting. Other registers without
// a usable rule are left out of the rules.
DwarfCfiSummary ReadDwarfCfi(llvm::DWARFContext& context, std::uint64_t load_address,
                             std::vector<CfiRecord>* out);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_DWARF_CFI_H_
