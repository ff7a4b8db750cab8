/*
 * Feeds ParseLenientJson tables of texts and compares what comes back, either the value or the
 * failure message, with what each row states. Accepted values go through SameJson, which is
 * stricter than the library's own equality and so pins whether a number arrived as an integer or a
 * double. Refused texts are matched on the reason alone, while a separate test pins whole messages
 * with their positions. The nesting tests build their input with Nested, and measure one accepted
 * result with Depth, to hold the limit from both sides.
 */
#include "config/json_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zq {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Equal values of equal types throughout; Json's own == takes 1 and 1.0 as equal.
bool SameJson(const Json& a, const Json& b) {
  // The size check has to come first: std::equal below gets no end for |b|, and the object loop
  // steps |j| without testing it. The type check also tells signed from unsigned integers, so a 7
  // delivered as unsigned would not match the table's int 7.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), SameJson);
  // The types are equal by now, so == no longer converts between number types. It takes -0.0 and
  // 0.0 as equal, which leaves the type to tell the "-0.0" row from the "-0" row.
  if (!a.is_object()) return a == b;
  // Json keeps object members sorted by key, so both iterators meet equal keys in step whatever
  // order the text had: "b" before "a" in a row still matches a value written "a" first.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i.key() != j.key() || !SameJson(i.value(), j.value())) return false;
  }
  return true;
}

// |levels| nested containers around a 0, their kinds taken in turn from |kinds| ('[' or '{').
std::string Nested(int levels, std::string_view kinds) {
  std::string opening;
  std::string closing;
  for (int i = 0; i < levels; ++i) {
    // The kinds repeat when there are more levels than characters: "[[{" over five levels gives
    // list, list, object, list, list.
    const bool object = kinds[i % kinds.size()] == '{';
    opening += object ? "{\"k\":" : "[";
    // The innermost container closes first, so each closing bracket goes to the front. Three
    // levels of "[{" give [{"k":[0]}].
    closing.insert(closing.begin(), object ? '}' : ']');
  }
  return opening + "0" + closing;
}

// The number of containers from |value| down to the innermost one (Nested's layout).
int Depth(const Json& value) {
  int depth = 0;
  // Ends at the scalar in the middle. Each container on the way must hold something, and each
  // object a "k": front() on an empty list is undefined, and at() throws for a key that is absent.
  for (const Json* at = &value; at->is_structured(); ++depth) {
    at = at->is_array() ? &at->front() : &at->at("k");
  }
  return depth;
}

TEST(JsonReader, Accepts_DialectTexts) {
  const struct {
    std::string_view text;
    Json want;
  } kCases[] = {
      // Literals, white space, any root.
      {"null", nullptr},
      {" \t\r\n true \n", true},
      {"false", false},
      {"\"root\"", "root"},
      {"[]", Json::array()},
      {"{ }", Json::object()},
      {"[1, [], {}, [[\"a\"]]]", Json::array({1, Json::array(), Json::object(),
                                               Json::array({Json::array({"a"})})})},
      {R"({"b": {"c": [null, false]}, "a": 1})",
       Json::object({{"a", 1}, {"b", {{"c", Json::array({nullptr, false})}}}})},
      // The later of duplicate keys wins.
      {R"({"a": {"x": 1}, "b": 2, "a": [3]})", Json::object({{"a", Json::array({3})}, {"b", 2}})},
      // Byte-order mark.
      {"\xEF\xBB\xBF{\"a\": 1}", Json::object({{"a", 1}})},
      {"\xEF\xBB\xBF" "7", 7},
      // Comments wherever white space may stand.
      {"// lead\n[1, /* in */ 2 // tail\n, 3] /* after */ // end", Json::array({1, 2, 3})},
      {"/*a*/{/*b*/\"k\"/*c*/:/*d*/true/*e*/,//f\n\"l\"//g\n://h\nnull}//i",
       Json::object({{"k", true}, {"l", nullptr}})},
      {"/* line one\n line two */ 5", 5},
      {"/***/1/**/", 1},
      {"/*/ 1 */ 2", 2},
      {"1 // no line end", 1},
      {"// old line end\r[1 // another\r]", Json::array({1})},
      {"// caf\xC3\xA9\n/* \xF0\x9F\x98\x80 */ 1", 1},
      // Raw control characters inside strings.
      {"\"a\tb\nc\x01\x1F\"", "a\tb\nc\x01\x1F"},
      {"\"\0\""sv, "\0"s},
      // Escapes, standard and added.
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\v")", "\v"},
      {R"("\x41\x7a3\xff\xC0")", "Az3\xC3\xBF\xC3\x80"},
      {R"("\x00")", "\0"s},
      {R"("\u0041\u00e9\u20AC\u0000")", "A\xC3\xA9\xE2\x82\xAC\0"s},
      {R"("\uD83D\uDE00 \udbff\udfff")", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {R"({"\u0041": 1})", Json::object({{"A", 1}})},
      // Raw UTF-8, up to the last code point.
      {"\"\xC2\x80 \xE2\x82\xAC \xEF\xBF\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
       "\xC2\x80 \xE2\x82\xAC \xEF\xBF\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      // Numbers: int32 as integers, everything else as doubles.
      {"0", 0},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"2147483648", 2147483648.0},
      {"-2147483649", -2147483649.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"42.0", 42.0},
      {"4e5", 400000.0},
      {"1E+2", 100.0},
      {"-1.5e-3", -0.0015},
      {"0.5", 0.5},
      {"-0.0", -0.0},
      {"1e-400", 0.0},
      {"[1, 2.5, -3]", Json::array({1, 2.5, -3})},
  };
  for (const auto& c : kCases) {
    // All rows share the same assertions, so the trace is what tells which text failed.
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    std::string error;
    const std::optional<Json> got = ParseLenientJson(c.text, &error);
    // ASSERT and not EXPECT, since the next line dereferences |got|; a refused row therefore ends
    // the test and the rows after it do not run.
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_TRUE(SameJson(*got, c.want)) << "got " << got->dump() << ", want " << c.want.dump();
  }
}

TEST(JsonReader, Rejects_InvalidTexts) {
  const struct {
    std::string_view text;
    std::string_view reason;
  } kCases[] = {
      // Nothing, or nothing but space and comments.
      {"", "unexpected end of text"},
      {" \n ", "unexpected end of text"},
      {"// only a comment", "unexpected end of text"},
      {"\xEF\xBB\xBF", "unexpected end of text"},
      // The byte-order mark anywhere but first.
      {" \xEF\xBB\xBF{}", "unexpected character"},
      {"{}\xEF\xBB\xBF", "unexpected text after the value"},
      // Broken comments.
      {"/* unterminated", "unterminated comment"},
      {"[1] /* unterminated *", "unterminated comment"},
      {"/ 1", "unexpected character"},
      {"1 /", "unexpected text after the value"},
      // Trailing commas and other misplaced punctuation.
      {"[1,]", "trailing comma"},
      {"[1, /* c */ ]", "trailing comma"},
      {R"({"a": 1,})", "trailing comma"},
      {"{\"a\": [{},],\n}", "trailing comma"},
      {"[,1]", "unexpected character"},
      {"[1,,2]", "unexpected character"},
      {"{,}", "expected a string key"},
      {"[1 2]", "expected ',' or ']'"},
      {R"({"a": 1 "b": 2})", "expected ',' or '}'"},
      {R"({"a" 1})", "expected ':'"},
      {R"({"a":})", "unexpected character"},
      {"{a: 1}", "expected a string key"},
      {"{1: 1}", "expected a string key"},
      {"['a']", "unexpected character"},
      {"[}", "unexpected character"},
      {"{]", "expected a string key"},
      {"[1}", "expected ',' or ']'"},
      {"[", "unexpected end of text"},
      {"[1, {\"a\": [", "unexpected end of text"},
      {"{\"a\"", "unexpected end of text"},
      // Anything after the root value.
      {"1 2", "unexpected text after the value"},
      {"{} x", "unexpected text after the value"},
      {"[]]", "unexpected text after the value"},
      {"null,", "unexpected text after the value"},
      {R"("a""b")", "unexpected text after the value"},
      {"1\0"sv, "unexpected text after the value"},
      // Literals.
      {"truex", "unexpected text after the value"},
      {"tru", "invalid literal"},
      {"nul", "invalid literal"},
      {"True", "unexpected character"},
      {"NaN", "unexpected character"},
      {"Infinity", "unexpected character"},
      // Numbers.
      {"01", "invalid number"},
      {"-01", "invalid number"},
      {"+1", "unexpected character"},
      {".5", "unexpected character"},
      {"1.", "invalid number"},
      {"1.e5", "invalid number"},
      {"-", "invalid number"},
      {"-x", "invalid number"},
      {"1e", "invalid number"},
      {"1e+", "invalid number"},
      {"0x10", "unexpected text after the value"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"[1e309]", "number out of range"},
      // Strings and escapes.
      {R"("abc)", "unterminated string"},
      {"\"abc\\", "invalid escape"},
      {R"("\x4")", "invalid escape"},
      {R"("\x4)", "invalid escape"},
      {R"("\xG1")", "invalid escape"},
      {R"("\x")", "invalid escape"},
      {R"("\q")", "invalid escape"},
      {R"("\U0041")", "invalid escape"},
      {R"("\u12")", "invalid escape"},
      {R"("\u12G4")", "invalid escape"},
      {R"("\uD83D")", "lone surrogate"},
      {R"("\uD83Dx")", "lone surrogate"},
      {R"("\uDE00")", "lone surrogate"},
      {R"("\uDE00\uD83D")", "lone surrogate"},
      {R"("\uD83D\u0041")", "lone surrogate"},
      {R"("\uD83D\uD83D")", "lone surrogate"},
      {R"("\uD83D\u12")", "invalid escape"},
      // Invalid UTF-8 in strings, keys and comments.
      {"\"\x80\"", "invalid UTF-8"},
      {"\"\xBF\"", "invalid UTF-8"},
      {"\"\xC0\xAF\"", "invalid UTF-8"},
      {"\"\xC1\xBF\"", "invalid UTF-8"},
      {"\"\xE0\x80\xAF\"", "invalid UTF-8"},
      {"\"\xE0\x9F\xBF\"", "invalid UTF-8"},
      {"\"\xF0\x80\x80\xAF\"", "invalid UTF-8"},
      {"\"\xF0\x8F\xBF\xBF\"", "invalid UTF-8"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},
      {"\"\xED\xBF\xBF\"", "invalid UTF-8"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8"},
      {"\"\xF5\x80\x80\x80\"", "invalid UTF-8"},
      {"\"\xF8\x88\x80\x80\x80\"", "invalid UTF-8"},
      {"\"\xFE\"", "invalid UTF-8"},
      {"\"\xFF\"", "invalid UTF-8"},
      {"\"\xC3\"", "invalid UTF-8"},
      {"\"\xC3", "invalid UTF-8"},
      {"\"\xE2\x82\"", "invalid UTF-8"},
      {"\"\xF0\x9F\x98\"", "invalid UTF-8"},
      {"\"\xE2\x82", "invalid UTF-8"},
      {"{\"k\xC3\x28\": 1}", "invalid UTF-8"},
      {"// \xC3\x28\n1", "invalid UTF-8"},
      {"/* \xED\xA0\x80 */ 1", "invalid UTF-8"},
      {"1 // \xC0\xAF", "invalid UTF-8"},
      {"\xC3\xA9", "unexpected character"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    std::string error;
    const std::optional<Json> got = ParseLenientJson(c.text, &error);
    // The streamed part is evaluated only when the expectation fails, that is when |got| holds a
    // value, so got->dump() does not touch an empty optional.
    EXPECT_FALSE(got.has_value()) << got->dump();
    // The message starts with the position, so the reason is looked for inside it.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(ParseLenientJson(c.text), std::nullopt);  // Without an error string as well.
  }
  // A sequence cut short by the end of the text, whatever bytes follow it in memory.
  const std::string_view whole = "\"\xF0\x9F\x98\x80\"";
  // The sizes keep the quote and one, two or three of the character's four bytes. The missing
  // bytes really do follow in memory, so a reader that looked beyond the view's end would find a
  // complete character and give another error.
  for (size_t size = 2; size <= 4; ++size) {
    std::string error;
    EXPECT_FALSE(ParseLenientJson(whole.substr(0, size), &error));
    // Column 2 for all three sizes: the position is where the sequence starts, not where it breaks
    // off.
    EXPECT_EQ(error, "line 1, column 2: invalid UTF-8");
  }
}

// One |error| serves all three calls, so the exact matches also show that each failure replaces
// the earlier text instead of adding to it.
TEST(JsonReader, Error_GivesLineAndColumn) {
  std::string error;
  EXPECT_FALSE(ParseLenientJson("[1,\n  2,\n]", &error));
  EXPECT_EQ(error, "line 3, column 1: trailing comma");
  // Columns count characters, not bytes; the byte-order mark is not one.
  EXPECT_FALSE(ParseLenientJson("\xEF\xBB\xBF[\"\xC3\xA9\xE2\x82\xAC\" x]", &error));
  // Counted in characters: bracket 1, quote 2, the two letters 3 and 4, quote 5, space 6, x 7. In
  // bytes the x would be the 10th, or the 13th with the mark.
  EXPECT_EQ(error, "line 1, column 7: expected ',' or ']'");
  EXPECT_FALSE(ParseLenientJson("{\n  /* open", &error));
  // An unterminated comment is reported where it opens, not at the end of the text where the lack
  // is noticed.
  EXPECT_EQ(error, "line 2, column 3: unterminated comment");
}

// The patterns mix lists and objects evenly and unevenly, so a reader that kept a separate count
// for each kind of container would be found out by the tests on both sides of the limit.
TEST(JsonReader, Nesting_199LevelsParse) {
  for (std::string_view kinds : {"[", "{", "[{", "{[", "[[{"}) {
    SCOPED_TRACE(kinds);
    std::string error;
    const std::optional<Json> got = ParseLenientJson(Nested(kJsonMaxDepth - 1, kinds), &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(Depth(*got), kJsonMaxDepth - 1);
  }
  // Depth is per branch: siblings each as deep as allowed.
  const std::string deep = Nested(kJsonMaxDepth - 2, "[{");
  // Each sibling has 198 levels and the outer list adds one, which makes 199. If levels were not
  // given back when a container closes, the count would reach 1 + 198 + 198 = 397 and the text
  // would be refused.
  EXPECT_TRUE(ParseLenientJson("[" + deep + ", " + deep + "]"));
}

TEST(JsonReader, Nesting_200LevelsFail) {
  for (std::string_view kinds : {"[", "{", "[{", "{[", "[[{"}) {
    SCOPED_TRACE(kinds);
    std::string error;
    EXPECT_FALSE(ParseLenientJson(Nested(kJsonMaxDepth, kinds), &error));
    EXPECT_NE(error.find("nesting too deep"), std::string::npos) << error;
  }
  // Empty containers this time: the limit applies to the opening bracket itself, with no value
  // needed inside. One level fewer, just below, parses.
  EXPECT_FALSE(ParseLenientJson(std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']')));
  EXPECT_TRUE(ParseLenientJson(std::string(kJsonMaxDepth - 1, '[') +
                               std::string(kJsonMaxDepth - 1, ']')));
}

// Deep enough that a reader recursing once per level would be likely to exhaust the stack instead
// of returning an error.
TEST(JsonReader, Nesting_MillionLevelsFailAtTheLimit) {
  const std::string opening(1000000, '[');
  // One text is never closed and the other is balanced. The same message for both shows that
  // reading stops at the 200th bracket, before the missing end could matter.
  for (const std::string& text : {opening, opening + std::string(1000000, ']')}) {
    std::string error;
    EXPECT_FALSE(ParseLenientJson(text, &error));
    EXPECT_EQ(error, "line 1, column 200: nesting too deep");
  }
}

}  // namespace
}  // namespace zq
