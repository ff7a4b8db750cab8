// Inlined calls' code ranges and lines from CodeView binary annotations:
// the bytes of an S_INLINESITE record that clang 14 and lld wrote (what
// llvm-pdbutil shows for them), the forms other compilers use, and damage.
#include "dump_syms/pdb_inline_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zq::dump_syms {
namespace {

// An inlined call in a loop that clang unrolled: three pieces of code, each
// with the call's two lines (llvm-pdbutil: "line 1 (+1)", "code 0x30", ...).
const std::vector<std::uint8_t> kUnrolledCall = {0x06, 0x02, 0x03, 0x30, 0x0b, 0x2e, 0x04, 0x17, 0x0b,
                                                 0x37, 0x06, 0x02, 0x03, 0x10, 0x04, 0x0e, 0x06, 0x03,
                                                 0x03, 0x14, 0x06, 0x02, 0x03, 0x11, 0x04, 0x0c, 0x00};

TEST(PdbInlineLines, RunsTheAnnotationsOfAnUnrolledCall) {
  const std::vector<InlineLine> expected = {{0x30, 0x3e, 12, 0x10}, {0x3e, 0x55, 13, 0x10}, {0x5c, 0x6c, 12, 0x10},
                                            {0x6c, 0x7a, 13, 0x10}, {0x8e, 0x9f, 12, 0x10}, {0x9f, 0xab, 13, 0x10}};
  EXPECT_EQ(RunInlineAnnotations(kUnrolledCall, 11, 0x10), expected);
}

TEST(PdbInlineLines, OtherOperationsAndNumberSizes) {
  const std::vector<std::uint8_t> data = {
      0x01, 0x80, 0x40,              // CodeOffset 0x40 (a two-byte number): a piece starts
      0x05, 0x18,                    // ChangeFile 0x18
      0x06, 0xc0, 0x00, 0x00, 0x08,  // ChangeLineOffset +4 (a four-byte number)
      0x0c, 0x08, 0x04,              // ChangeCodeLengthAndCodeOffset: ends the first, a piece of 8 at +4
      0x09, 0x05, 0x08, 0x01,        // columns and range kinds: no effect
      0x03, 0x02,                    // ChangeCodeOffset +2: starts a piece that nothing ends
  };
  const std::vector<InlineLine> expected = {{0x40, 0x44, 1, 0x0}, {0x44, 0x4c, 5, 0x18}};
  EXPECT_EQ(RunInlineAnnotations(data, 1, 0), expected);
}

TEST(PdbInlineLines, CutAnnotationsGiveOnlyPiecesOfTheWhole) {
  const std::vector<InlineLine> whole = RunInlineAnnotations(kUnrolledCall, 11, 0x10);
  for (std::size_t length = 0; length < kUnrolledCall.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> cut(kUnrolledCall.begin(), kUnrolledCall.begin() + static_cast<long>(length));
    const std::vector<InlineLine> pieces = RunInlineAnnotations(cut, 11, 0x10);
    EXPECT_LE(pieces.size(), length);
    for (const InlineLine& piece : pieces) {
      EXPECT_NE(std::find(whole.begin(), whole.end(), piece), whole.end());
    }
  }
  // A second operand cut short ends the run: the bytes after its first byte
  // are no annotations (they read as "ChangeCodeOffset 12" here).
  EXPECT_TRUE(RunInlineAnnotations(std::vector<std::uint8_t>{0x0b, 0x1b, 0x0c, 0x05, 0xcc, 0x03, 0x0c}, 1, 0).empty());
  // Bytes that are no annotation stop the run.
  EXPECT_TRUE(RunInlineAnnotations(std::vector<std::uint8_t>{0xff, 0x03, 0x10, 0x04, 0x02}, 1, 0).empty());
  EXPECT_TRUE(RunInlineAnnotations(std::vector<std::uint8_t>{0x0e, 0x03, 0x10, 0x04, 0x02}, 1, 0).empty());
}

}  // namespace
}  // namespace zq::dump_syms
