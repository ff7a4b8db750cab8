// MD5 of the platform: known answers, fed whole and in pieces.
#include "platform/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::platform {
namespace {

// Two lower-case digits per byte, high half first, as in the expected digests: 0xd4 becomes "d4".
std::string Hex(const Md5Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

TEST(Md5Hasher, KnownAnswersWholeAndInPieces) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    // Pieces of 63 bytes fall out of step with MD5's 64-byte blocks, so data has to be carried
    // over between updates. The last size exceeds the input and feeds it in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65536}, c.input.size() + 1}) {
      if (piece == 1 && c.input.size() > 1000) continue;
      Md5Hasher hasher;
      // The empty input never enters this loop, so its digest comes from Finish alone.
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        ASSERT_TRUE(hasher.Update(c.input.data() + at, std::min(piece, c.input.size() - at)));
      }
      const auto digest = hasher.Finish();
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(Hex(*digest), c.digest) << c.input.size() << " bytes in pieces of " << piece;
    }
  }
}

// Finishing with nothing fed in is valid, but it uses the hasher up: a second Finish and a later
// Update must both fail.
TEST(Md5Hasher, FinishesOnce) {
  Md5Hasher hasher;
  EXPECT_TRUE(hasher.Finish().has_value());
  EXPECT_FALSE(hasher.Finish().has_value());
  EXPECT_FALSE(hasher.Update("a", 1));
}

}  // namespace
}  // namespace zq::platform
