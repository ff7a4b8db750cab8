// Line records by address where later records paint over earlier ones: a
// function's own lines, then the lines of each call inlined into it, deeper
// calls after the calls that hold them.
#ifndef ZQ_DUMP_SYMS_LINE_CANVAS_H_
#define ZQ_DUMP_SYMS_LINE_CANVAS_H_

#include <cstdint>
#include <map>
#include <vector>

#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {

class LineCanvas final {
 public:
  // Makes [start, end) come from |line| of |file|, cutting the records it
  // covers part of. An empty range changes nothing.
  void Paint(std::uint64_t start, std::uint64_t end, std::uint32_t line, std::uint32_t file);
  // The record that holds |address|, null when none does.
  const LineRecord* At(std::uint64_t address) const;
  // The records by address; the canvas is empty afterwards.
  std::vector<LineRecord> Take();

 private:
  // Cuts the record that holds |address| in two there.
  void Split(std::uint64_t address);

  std::map<std::uint64_t, LineRecord> lines_;  // by start address
};

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_LINE_CANVAS_H_
