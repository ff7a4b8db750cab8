// STACK CFI records for the routines of an x86-64 PE image that its unwind
// tables leave out: hand-written assembly such as mingw-w64's stack probe
// ___chkstk_ms, which every function with a frame over a page calls first,
// so that a stack overflow crashes inside it.
#ifndef ZQ_DUMP_SYMS_PUSH_FRAME_CFI_H_
#define ZQ_DUMP_SYMS_PUSH_FRAME_CFI_H_

#include <cstddef>
#include <vector>

#include "dump_syms/pe_image.h"
#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {

// Appends a CFI record for each routine of |routines| whose frame is plainly
// a run of pushes: it starts with one or more `push` of a register, ends each
// path with the same registers popped in reverse order right before a `ret`,
// and no instruction in between that a small decoder of common integer
// instructions reads touches the stack pointer. A routine with any
// instruction the decoder does not know, a jump out of itself, or more than
// 4 KiB of code is left out, for the walker to scan as before; none is
// guessed at. Returns the number of records appended.
std::size_t AddPushFrameCfi(const PeImage& image, const std::vector<AddressRange>& routines,
                            std::vector<CfiRecord>* out);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_PUSH_FRAME_CFI_H_
