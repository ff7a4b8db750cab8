// STACK CFI records from the exception table (.pdata) of an x86-64 PE image
// and the unwind codes (.xdata) it points to.
#ifndef ZQ_DUMP_SYMS_PE_UNWIND_H_
#define ZQ_DUMP_SYMS_PE_UNWIND_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dump_syms/pe_image.h"
#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {

// What AddPeUnwindCfi made of an exception table.
struct PeUnwindSummary {
  std::size_t functions = 0;  // entries turned into CFI records
  std::size_t refused = 0;    // entries left out: unreadable or malformed
  std::string first_problem;  // why the first refused entry was refused
};

// Appends to |out| one CFI record per RUNTIME_FUNCTION of the table at
// [|table_rva|, |table_rva| + |table_size|) of |image|: the rules at the
// function's start, then a row after each prolog instruction that its unwind
// codes describe (pushes, allocations, the frame register, saved registers),
// chained unwind information included. Epilogs have no unwind codes; their
// rows are those of the function's body. An entry that cannot be read or
// that breaks the format's rules is left out and counted, never guessed at.
// The table holds at most |table_size| / 12 entries, read until the first
// that lies outside the image; each chain has at most 32 links: the work is
// bounded by the image's size.
PeUnwindSummary AddPeUnwindCfi(const PeImage& image, std::uint32_t table_rva,
                               std::uint32_t table_size, std::vector<CfiRecord>* out);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_PE_UNWIND_H_
