#include "collector/terminal_text.h"

#include <gtest/gtest.h>

namespace zq::collector {
namespace {

TEST(TerminalText, EscapesControlsAndBrokenUtf8Only) {
  const struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text, ~!\"", "plain text, ~!\""},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"line\r\nnext\tx\x7f", "line\\x0d\\x0anext\\x09x\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xa5"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},  // C1 CSI
      {"\x9b\xff\xc3", "\\x9b\\xff\\xc3"},
      {"\xe0\x80\xaf \xed\xa0\x80", "\\xe0\\x80\\xaf \\xed\\xa0\\x80"},  // overlong, surrogate
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.text), c.shown);
}

}  // namespace
}  // namespace zq::collector
