// Writes a SymbolModule as a Breakpad text symbol file.
#ifndef ZQ_DUMP_SYMS_SYMBOL_WRITER_H_
#define ZQ_DUMP_SYMS_SYMBOL_WRITER_H_

#include <cstddef>
#include <ostream>

#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {

// What WriteSymbolFile wrote, and what it left out because a stack walker
// would refuse it or read it wrongly.
struct WriteSummary {
  std::size_t functions = 0;
  std::size_t lines = 0;
  std::size_t inlines = 0;
  std::size_t publics = 0;
  std::size_t cfi = 0;
  // Empty functions and functions overlapping one written before them (a
  // second function at the same address is not dropped: it marks the first
  // "FUNC m").
  std::size_t dropped_functions = 0;
  // Inline records outside their function or parent, or over a sibling.
  std::size_t dropped_inlines = 0;
  // CFI records that are empty or overlap one written before them.
  std::size_t dropped_cfi = 0;
};

// Writes |module| to |out|: MODULE, INFO CODE_ID, FILE, INLINE_ORIGIN, FUNC
// (each with its INLINE and line records), PUBLIC, STACK CFI. Sorts the
// module's records in place, so that the same input always gives the same
// text: records by address, files and inline origins numbered in the order of
// their names, only those that written records name. With |header_only|,
// writes the MODULE and INFO lines alone. Never fails; the stream's state
// tells whether the text reached its destination.
WriteSummary WriteSymbolFile(SymbolModule* module, std::ostream& out, bool header_only = false);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_SYMBOL_WRITER_H_
