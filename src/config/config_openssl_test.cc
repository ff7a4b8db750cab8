// Configuration files made by the openssl command line, an implementation of
// AES-CBC independent of ours, read back through the reporter's code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config_key.h"
#include "config/config_util.h"
#include "config/zq_electron_config.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// The bytes are read as unsigned char, so one above 7F prints as two digits instead of being
// sign-extended; pair holds those two and the terminating null.
std::string ToHex(std::string_view bytes, bool upper) {
  std::string text;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", b);
    text += pair;
  }
  return text;
}

// Ciphertext of |plaintext| made by `openssl enc -aes-128-cbc` under |key|.
std::string OpensslEncrypt(const test::ScopedTempDir& dir, std::string_view plaintext,
                           std::string_view key = kConfigAesKey) {
  test::WriteFileOrFail(dir.path() / "plain.json", plaintext);
  // With -K and -iv openssl takes the raw key and vector as hex and derives nothing from a
  // password, so the same plaintext gives the same ciphertext in each run.
  const std::string command = "openssl enc -aes-128-cbc -K " + ToHex(key, false) + " -iv " +
                              ToHex(kConfigAesIv, false) + " -in '" + dir.Child("plain.json") +
                              "' -out '" + dir.Child("cipher.bin") + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return test::ReadFileOrEmpty(dir.path() / "cipher.bin");
}

ConfigLoadResult ReadContent(const test::ScopedTempDir& dir, std::string_view content,
                             nlohmann::json* document) {
  test::WriteFileOrFail(dir.path() / kConfigFileName, content);
  return ReadConfigFile(dir.Child(kConfigFileName), document);
}

TEST(ConfigOpenssl, ReadsOpensslFilesInEitherCase) {
  test::ScopedTempDir dir;
  // The byte order mark and both kinds of comment are not strict JSON, so this also checks that
  // the reader accepts them after decryption.
  const std::string cipher = OpensslEncrypt(
      dir, "\xEF\xBB\xBF// made by openssl\n{\"zq_crash_reporter\":{\"app_id\":42,"
           "/* block */ \"crashpad_server_url\":\"http://127.0.0.1:1/submit\"}}");
  for (bool upper : {false, true}) {
    // A new document for each case, because reading merges into what is already there and the
    // first pass could hide a failure of the second.
    nlohmann::json document = nlohmann::json::object();
    ASSERT_EQ(ReadContent(dir, ToHex(cipher, upper), &document), kOk) << "upper=" << upper;
    CrashReporterConfig config;
    ASSERT_TRUE(GetCrashReporterConfig(document, &config));
    EXPECT_EQ(config.app_id, 42);
    EXPECT_EQ(config.crashpad_server_url, "http://127.0.0.1:1/submit");
  }
}

TEST(ConfigOpenssl, RejectsDamagedFiles) {
  test::ScopedTempDir dir;
  const std::string cipher = OpensslEncrypt(dir, R"({"zq_crash_reporter":{"app_id":1}})");
  const std::string wrong_key = OpensslEncrypt(dir, R"({"zq_crash_reporter":{"app_id":1}})",
                                               "AnotherKey123456");
  // The 34 bytes of JSON are padded to the next multiple of 16, which is 48. The cases below cut
  // 15 and 17 bytes from this, neither of them a whole number of blocks.
  ASSERT_EQ(cipher.size(), 48u);
  // The cases follow the stages of decoding: hex text, decryption, JSON, then the type of the
  // root. Each one passes the stages before the one it names as failing.
  struct Case {
    const char* name;
    std::string content;
    ConfigLoadResult expected;
  } cases[] = {
      {"trailing line break", ToHex(cipher, false) + "\n", kHexDecodeFailed},
      {"trailing CR LF", ToHex(cipher, true) + "\r\n", kHexDecodeFailed},
      {"leading blank", " " + ToHex(cipher, false), kHexDecodeFailed},
      {"empty", "", kHexDecodeFailed},
      {"15 bytes", ToHex(cipher.substr(0, 15), false), kDecryptFailed},
      {"17 bytes", ToHex(cipher.substr(0, 17), false), kDecryptFailed},
      {"wrong key", ToHex(wrong_key, false), kDecryptFailed},
      {"not json", ToHex(OpensslEncrypt(dir, "not json"), false), kJsonParseFailed},
      {"list", ToHex(OpensslEncrypt(dir, "[{}]"), false), kNotDictionary},
  };
  for (const auto& c : cases) {
    nlohmann::json document = nlohmann::json::object();
    EXPECT_EQ(ReadContent(dir, c.content, &document), c.expected) << c.name;
    // A failed read must leave the caller's document as it was.
    EXPECT_TRUE(document.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zq
