// The lines of a PDB function with its inlined calls: each call's lines
// paint over its caller's, and what they leave stays.
#include "dump_syms/line_canvas.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace zq::dump_syms {
namespace {

using Line = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;  // address, size, line

std::vector<Line> Lines(LineCanvas canvas) {
  std::vector<Line> lines;
  for (const LineRecord& record : canvas.Take()) lines.emplace_back(record.address, record.size, record.line);
  return lines;
}

TEST(LineCanvas, LaterRecordsPaintOverEarlierOnes) {
  LineCanvas canvas;
  canvas.Paint(0x100, 0x120, 10, 0);  // the function's own lines
  canvas.Paint(0x120, 0x140, 11, 0);
  canvas.Paint(0x118, 0x128, 20, 1);  // a call across both
  canvas.Paint(0x11c, 0x120, 30, 2);  // a call inside that call
  canvas.Paint(0x130, 0x130, 40, 3);  // empty: nothing
  ASSERT_NE(canvas.At(0x11d), nullptr);
  EXPECT_EQ(canvas.At(0x11d)->line, 30u);
  EXPECT_EQ(canvas.At(0x140), nullptr);
  EXPECT_EQ(Lines(canvas), (std::vector<Line>{{0x100, 0x18, 10}, {0x118, 0x4, 20}, {0x11c, 0x4, 30},
                                              {0x120, 0x8, 20}, {0x128, 0x18, 11}}));
}

}  // namespace
}  // namespace zq::dump_syms
