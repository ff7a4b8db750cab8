// The code ranges and source lines of one inlined call in a PDB: the binary
// annotations of its S_INLINESITE record, decoded and run.
#ifndef ZQ_DUMP_SYMS_PDB_INLINE_LINES_H_
#define ZQ_DUMP_SYMS_PDB_INLINE_LINES_H_

#include <cstdint>
#include <span>
#include <vector>

namespace zq::dump_syms {

// Code at [start, end) (offsets from the start of the function that holds
// the call) comes from |line| of the file whose checksum entry is at
// |file| in the module's checksum table.
struct InlineLine {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t line = 0;
  std::uint32_t file = 0;

  bool operator==(const InlineLine&) const = default;
};

// Runs the annotations |data| of an inlined call whose function begins at
// |first_line| of |first_file| (its S_INLINEELINES entry). Each change of
// the code offset starts a piece of code with the current line and file; a
// code length ends it, else the next piece does. Returns the pieces in
// their order, empty ones and those without an end left out. Malformed
// data ends the run where it stops making sense; the result has at most
// one piece per byte of |data|.
std::vector<InlineLine> RunInlineAnnotations(std::span<const std::uint8_t> data, std::uint32_t first_line,
                                             std::uint32_t first_file);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_PDB_INLINE_LINES_H_
