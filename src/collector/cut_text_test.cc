/*
 * Runs CutText over a table of texts and bounds, and checks both the exact result and that its
 * size stays within the bound, mark included.
 */
#include "collector/cut_text.h"

#include <gtest/gtest.h>

namespace zq::collector {
namespace {

TEST(CutText, KeepsShortTextsAndCutsLongOnesAtACharacterWithTheMark) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const std::string mark(kCutMark);
  // With 6 bytes, the 3-byte mark leaves room for 3, so "abcdefgh" becomes "abc" and the mark.
  // With 5 there is room for 2, and an é at bytes 1 and 2 would be split, so only "a" stays.
  const struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string cut;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "a" + mark},
      {"abcdefgh", 6, "abc" + mark},
      {"a" + e_acute + "bcd", 5, "a" + mark},  // the cut would fall inside the é
      {"abc" + e_acute + "de", 6, "abc" + mark},
      {"ab" + e_acute + "cd", 6, "ab" + e_acute + "cd"},
      {std::string(60000, 'x'), 512, std::string(509, 'x') + mark},
      {"abcdef", 3, mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " at " + std::to_string(c.max_bytes));
    const std::string cut = CutText(c.text, c.max_bytes);
    EXPECT_EQ(cut, c.cut);
    EXPECT_LE(cut.size(), std::max(c.max_bytes, mark.size()));
  }
}

}  // namespace
}  // namespace zq::collector
