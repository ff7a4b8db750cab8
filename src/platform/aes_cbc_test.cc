// Known answers made with `openssl enc -aes-128-cbc` / `-aes-256-cbc`, and the
// failure statuses of the AES layer, on both platforms.
#include "platform/aes_cbc.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::platform {
namespace {

std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

constexpr std::string_view kKey = "QuillMarsOrbitax";
constexpr std::string_view kIv = "9f0e7d1c3b5a2e48";
constexpr std::string_view kDocument = R"({"zq_crash_reporter":{"app_name":"MyApp"}})";
// printf '%s' "$kDocument" | openssl enc -aes-128-cbc -K <hex of kKey> -iv <hex of kIv>
constexpr std::string_view kDocumentCipherHex =
    "961b943844e687550d1d03254b12c886551ca75ce56676960997e32f44e87496"
    "3558c6cf4f79f1e9e64d2ffed5e1d515";

TEST(AesCbc, DecryptsOpensslOutput) {
  struct Case {
    std::string_view key, plaintext, cipher_hex;
  } cases[] = {
      {kKey, kDocument, kDocumentCipherHex},
      {kKey, "", "337bf70286b620e43c8a81fd05fbc34a"},  // a whole block of padding
      {"0123456789abcdef0123456789abcdef", "hello aes-256", "d01763491646f361d717ae2104418ad0"},
  };
  for (const auto& c : cases) {
    std::string plaintext = "stale";
    ASSERT_EQ(AesCbcDecrypt(c.key, kIv, FromHex(c.cipher_hex), &plaintext), AesCbcStatus::kOk)
        << c.cipher_hex;
    EXPECT_EQ(plaintext, c.plaintext);
    std::string ciphertext;
    ASSERT_EQ(AesCbcEncrypt(c.key, kIv, c.plaintext, &ciphertext), AesCbcStatus::kOk);
    EXPECT_EQ(ciphertext, FromHex(c.cipher_hex));
  }
}

TEST(AesCbc, ReportsEachFailure) {
  const std::string good = FromHex(kDocumentCipherHex);
  struct Case {
    std::string_view key, iv;
    std::string ciphertext;
    AesCbcStatus expected;
  } cases[] = {
      {"short key", kIv, good, AesCbcStatus::kKeyImportFailed},
      {"twenty-four byte key....", kIv, good, AesCbcStatus::kKeyImportFailed},
      {kKey, "short iv", good, AesCbcStatus::kInitFailed},
      {kKey, kIv, good.substr(0, 15), AesCbcStatus::kDecryptFailed},
      {kKey, kIv, good.substr(0, 17), AesCbcStatus::kDecryptFailed},
      {kKey, kIv, "", AesCbcStatus::kDecryptFailed},
      // The same ciphertext under another key: the padding does not check out.
      {"WrongKeyWrongKey", kIv, good, AesCbcStatus::kDecryptFailed},
  };
  for (const auto& c : cases) {
    std::string plaintext = "untouched";
    EXPECT_EQ(AesCbcDecrypt(c.key, c.iv, c.ciphertext, &plaintext), c.expected)
        << "key=" << c.key << " iv=" << c.iv << " size=" << c.ciphertext.size();
    EXPECT_EQ(plaintext, "untouched");
  }
}

}  // namespace
}  // namespace zq::platform
