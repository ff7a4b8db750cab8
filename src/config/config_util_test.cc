// Reading and merging the two copies of the configuration file, with files
// written the way the application writes them.
#include "config/config_util.h"

#include <gtest/gtest.h>

#include "config/encryptor.h"
#include "config/hex.h"
#include "config/zq_electron_config.h"
#include "platform/path_names.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

using Json = nlohmann::json;

// The file content for |json_text|: hex of its ciphertext.
std::string ConfigFileContent(std::string_view json_text) {
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the function
  // without a value and so cannot be used in one that returns a string.
  std::string ciphertext;
  EXPECT_TRUE(EncryptConfig(json_text, &ciphertext));
  return HexEncode(ciphertext);
}

// An install folder (holding the executable) and a roaming folder.
class ConfigLocationsTest : public ::testing::Test {
 protected:
  // Only the directory part of the executable path matters, so no executable file is created. With
  // the default empty product name, the user-data folder can be named only by the first copy's
  // app_name.
  ConfigLocations Locations(std::string product_name = "") const {
    return ConfigLocations{dir_.Child("install/zq_crash_reporter"), dir_.Child("roaming"),
                           std::move(product_name)};
  }
  void WriteExeDirCopy(std::string_view content) {
    test::WriteFileOrFail(dir_.path() / "install" / kConfigFileName, content);
  }
  void WriteUserDataCopy(std::string_view app_folder, std::string_view content) {
    // An empty |app_folder| adds no directory level, so the file lands directly in roaming.
    test::WriteFileOrFail(dir_.path() / "roaming" / test::Utf8ToPath(app_folder) / kConfigFileName,
                          content);
  }
  void SetUp() override { std::filesystem::create_directories(dir_.path() / "roaming"); }

  test::ScopedTempDir dir_;
};

// The first copy's app_name, "MyApp", decides where the second copy is looked for, so the second
// must be written under roaming/MyApp to be found.
TEST_F(ConfigLocationsTest, UserDataCopyOverridesMemberByMember) {
  WriteExeDirCopy(ConfigFileContent(R"({"zq_crash_reporter":{"app_name":"MyApp",
      "crash_dump_dir":"first","guid":"only-first","crash_context":{"a":"1","b":"1"},
      "critical_file_extension":["exe","dll"]},"other":{"x":1}})"));
  // This copy leaves out app_name and guid, so both must survive from the first. In crash_context,
  // a stays "1", b changes from "1" to "2" and c is added. The extension list is an array and is
  // replaced whole, leaving just "node".
  WriteUserDataCopy("MyApp", ConfigFileContent(R"({"zq_crash_reporter":{
      "crash_dump_dir":"second","crash_context":{"b":"2","c":"2"},
      "critical_file_extension":["node"]},"other":5})"));

  ConfigStore store(Locations());
  EXPECT_EQ(store.result(), kOk);
  CrashReporterConfig config;
  // Fatal on failure, since the checks below would otherwise compare a record that was never
  // filled.
  ASSERT_TRUE(store.GetCrashReporterConfig(&config));
  EXPECT_EQ(config.app_name, "MyApp");
  EXPECT_EQ(config.crash_dump_dir, "second");
  EXPECT_EQ(config.guid, "only-first");
  EXPECT_EQ(config.crash_context,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "2"}}));
  EXPECT_EQ(config.critical_file_extension, std::vector<std::string>{"node"});
  EXPECT_EQ(store.document()["other"], 5) << "a non-object replaces an object";
}

// A second copy that fails decides the result but leaves the first copy's values in the document,
// which is why guid stays "g" in those rows. The appended line break makes the hex length odd. The
// 34 hex digits decode to 17 bytes, which is not a multiple of the 16-byte AES block, so that row
// passes hex decoding and fails in decryption.
TEST_F(ConfigLocationsTest, ResultIsThatOfTheLastCopyRead) {
  const std::string good = ConfigFileContent(R"({"zq_crash_reporter":{"app_name":"MyApp","guid":"g"}})");
  struct Case {
    const char* name;
    // nullopt means the file is not written at all, which differs from a copy with bad content.
    std::optional<std::string> exe_copy, user_copy;
    ConfigLoadResult expected;
    std::string guid;  // what the record ends with
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, kNotLoaded, ""},
      {"only exe dir", good, std::nullopt, kOk, "g"},
      {"second not hex", good, good + "\n", kHexDecodeFailed, "g"},
      {"second odd", good, "abc", kHexDecodeFailed, "g"},
      {"second not 16n", good, "00112233445566778899aabbccddeeff00", kDecryptFailed, "g"},
      {"second not json", good, ConfigFileContent("{\"a\":1,}"), kJsonParseFailed, "g"},
      {"second a list", good, ConfigFileContent("[1,2]"), kNotDictionary, "g"},
      {"first broken", "zz", std::nullopt, kHexDecodeFailed, ""},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps a copy written by an earlier row from being read by a
    // later one.
    test::ScopedTempDir fresh;
    ConfigLocations locations{fresh.Child("install/zq_crash_reporter"), fresh.Child("roaming"), ""};
    std::filesystem::create_directories(fresh.path() / "roaming");
    if (c.exe_copy) test::WriteFileOrFail(fresh.path() / "install" / kConfigFileName, *c.exe_copy);
    if (c.user_copy) {
      test::WriteFileOrFail(fresh.path() / "roaming" / "MyApp" / kConfigFileName, *c.user_copy);
    }
    ConfigStore store(locations);
    EXPECT_EQ(store.result(), c.expected) << c.name;
    CrashReporterConfig config;
    // The return value is ignored because some rows load nothing; guid then keeps its empty
    // default, which the row expects.
    store.GetCrashReporterConfig(&config);
    EXPECT_EQ(config.guid, c.guid) << c.name;
  }
}

TEST_F(ConfigLocationsTest, UserDataFolderFallsBackToProductNameThenTheFolderItself) {
  // No first copy: the product name names the folder.
  WriteUserDataCopy("Product", ConfigFileContent(R"({"zq_crash_reporter":{"guid":"product"}})"));
  // Both files exist at once, so looking in the wrong folder would show up as the other file's
  // guid.
  WriteUserDataCopy("", ConfigFileContent(R"({"zq_crash_reporter":{"guid":"bare"}})"));
  CrashReporterConfig by_product, bare;
  ConfigStore(Locations("Product")).GetCrashReporterConfig(&by_product);
  ConfigStore(Locations("")).GetCrashReporterConfig(&bare);
  EXPECT_EQ(by_product.guid, "product");
  EXPECT_EQ(bare.guid, "bare");

  std::string path;
  // An explicit app_name names the folder although the product name is empty here. The expected
  // path is built with the platform's own join, so the separator matches on each system.
  ASSERT_TRUE(GetUserDataConfigPath(kConfigFileName, "MyApp", &path, Locations()));
  EXPECT_EQ(path, platform::AppendPathComponent(
                      platform::AppendPathComponent(dir_.Child("roaming"), "MyApp"), kConfigFileName));
}

TEST_F(ConfigLocationsTest, UnknownFoldersSkipTheirCopy) {
  WriteExeDirCopy(ConfigFileContent(R"({"zq_crash_reporter":{"guid":"g"}})"));
  ConfigLocations no_roaming = Locations();
  no_roaming.roaming_app_data.reset();
  // The first copy is still read and no second path can be formed, so the result stays that of the
  // first.
  EXPECT_EQ(ConfigStore(no_roaming).result(), kOk);
  std::string path;
  EXPECT_FALSE(GetUserDataConfigPath(kConfigFileName, "MyApp", &path, no_roaming));

  ConfigLocations no_exe = Locations();
  no_exe.executable_path.reset();
  EXPECT_FALSE(GetExeDirConfigPath(kConfigFileName, &path, no_exe));
  // Without the first copy there is no app_name, and the product name is empty, so the lookup
  // falls to roaming itself, where this test wrote no file.
  EXPECT_EQ(ConfigStore(no_exe).result(), kNotLoaded);
}

// A direct read reports the missing path with its own code, whereas loading through the store
// gives kNotLoaded when neither copy exists. The document must stay untouched.
TEST(ConfigFile, ReadOfAMissingPathSaysSo) {
  Json document = Json::object();
  EXPECT_EQ(ReadConfigFile("/surely/not/here/zq.dat", &document), kFileNotExist);
  EXPECT_TRUE(document.empty());
}

TEST(ConfigFile, MergeRecursesIntoObjectsOnly) {
  Json document = Json::parse(R"({"s":{"a":1,"n":{"x":1,"y":1}},"l":[1,2],"o":{"k":1}})");
  // In s, a is kept and b added, and the nested n keeps x while y becomes 2. The list becomes [3]
  // rather than [1,2,3], and text replaces the object o. A null is stored as an ordinary value; it
  // does not delete the member as a JSON Merge Patch would.
  MergeJsonObject(Json::parse(R"({"s":{"b":2,"n":{"y":2}},"l":[3],"o":"text","new":null})"),
                  &document);
  EXPECT_EQ(document, Json::parse(
      R"({"s":{"a":1,"b":2,"n":{"x":1,"y":2}},"l":[3],"o":"text","new":null})"));
}

}  // namespace
}  // namespace zq
