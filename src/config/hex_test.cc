/*
 * Checks the decoder against a table of accepted and rejected texts, then the encoder by a fixed
 * sample and a round trip.
 */
#include "config/hex.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(Hex, DecodesBothCasesAndRejectsAnythingElse) {
  struct Case {
    std::string_view text;
    // The expected bytes holding a NUL are built with an explicit length, as the string would
    // otherwise end there.
    std::optional<std::string> bytes;
  } cases[] = {
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"ABcd", std::string("\xab\xcd")},
      {"", std::nullopt},
      {"abc", std::nullopt},       // odd length
      {"abcd\n", std::nullopt},    // a trailing line break
      {"ab cd", std::nullopt},     // a blank
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"0x12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.text), c.bytes) << c.text;
}

TEST(Hex, EncodeRoundTrips) {
  // Covers all 256 byte values, including NUL and those above 127.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(HexEncode("\x01\xab"), "01AB");
  EXPECT_EQ(HexDecode(HexEncode(all)), all);
}

}  // namespace
}  // namespace zq
