/*
 * Runs tables of input and expected output through the crash information parser, its formatter and
 * the decimal reader. Each parsed map is formatted again, so one row checks both directions.
 */
#include "crashreport/crash_context.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

using Map = std::map<std::string, std::string>;

TEST(CrashInfo, ParseDropsMalformedPiecesAndKeepsFirstKey) {
  struct Case {
    std::string_view text;
    Map map;
    std::string formatted;
  } cases[] = {
      {"b:2#a:1#a:3#c#:x#d:#e:f:g", {{"a", "1"}, {"b", "2"}, {"e", "f:g"}}, "a:1#b:2#e:f:g#"},
      {"", {}, ""},
      {"###", {}, ""},
      {"k:v", {{"k", "v"}}, "k:v#"},
      {"k:v#", {{"k", "v"}}, "k:v#"},
      {"#k:v##z:\xC3\xA9#", {{"k", "v"}, {"z", "\xC3\xA9"}}, "k:v#z:\xC3\xA9#"},
      {"B:1#a:2", {{"B", "1"}, {"a", "2"}}, "B:1#a:2#"},  // byte order: upper case first
  };
  for (const auto& c : cases) {
    const Map parsed = ParseCrashInfo(c.text);
    EXPECT_EQ(parsed, c.map) << c.text;
    EXPECT_EQ(FormatCrashInfo(parsed), c.formatted) << c.text;
  }
  // Built by hand because the parser never yields an empty key or value, so only this line reaches
  // the formatter's own skipping.
  EXPECT_EQ(FormatCrashInfo({{"", "x"}, {"k", ""}, {"a", "b"}}), "a:b#");
}

// The smallest value is written as -2147483647 - 1 because 2147483648 does not fit an int. "- 5"
// gives 0, as digits must follow the sign directly.
TEST(CrashInfo, DecimalPrefixReadsLikeAtoi) {
  struct Case {
    std::string_view text;
    std::int32_t value;
  } cases[] = {
      {"42", 42},         {"  -17abc", -17}, {"+8", 8},       {"abc", 0},
      {"", 0},            {"2147483647", 2147483647},          {"99999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},    {"-99999999999", -2147483647 - 1},
      {"\t\n12", 12},     {"- 5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalPrefix(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace zq
