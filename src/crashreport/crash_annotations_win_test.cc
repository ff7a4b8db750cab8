// A real crash of the demonstration application under Wine with annotations
// of its own: both dumps carry them in their comment with the crash
// information and the fixed keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/encryptor.h"
#include "config/hex.h"
#include "crashreport/minidump_comment.h"
#include "platform/directories.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Puts the configuration file into the roaming folder and restores what was
// there when destroyed.
class ScopedRoamingConfig final {
 public:
  explicit ScopedRoamingConfig(std::string_view content) {
    // An unknown roaming folder falls back to the current directory.
    path_ = test::Utf8ToPath(platform::GetRoamingAppDataDirectory().value_or(".")) /
            "zq_crash_reporter_config.dat";
    // The old content has to be read before the write below replaces it. |previous_| stays unset
    // when there was no file, which tells the destructor to remove ours; an existing empty file
    // sets it to an empty string and so is written back, not removed.
    if (std::ifstream in{path_, std::ios::binary}) {
      std::ostringstream old;
      old << in.rdbuf();
      previous_ = old.str();
    }
    test::WriteFileOrFail(path_, content);
  }
  ~ScopedRoamingConfig() {
    if (previous_) {
      test::WriteFileOrFail(path_, *previous_);
    } else {
      std::filesystem::remove(path_);
    }
  }
  // A copy would restore the file a second time, possibly while the other object still needs its
  // own content in place.
  ScopedRoamingConfig(const ScopedRoamingConfig&) = delete;
  ScopedRoamingConfig& operator=(const ScopedRoamingConfig&) = delete;

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

TEST(CrashAnnotationsCapture, DemoAnnotationsReachBothDumps) {
  std::string ciphertext;
  // The configuration is JSON, encrypted and then hex encoded before it is stored. Its values are
  // expected back under the dump's own keys: app_name as "_productName", app_version as "_version"
  // and electron_version as "ver".
  ASSERT_TRUE(EncryptConfig(
      R"({"zq_crash_reporter":{"app_name":"ZqDemo","app_version":"2.0","guid":"g-1",)"
      R"("electron_version":"30.1.0","crashpad_server_url":"http://127.0.0.1:9/upload",)"
      R"("crash_context":{"extra":"e"}}})",
      &ciphertext));
  // Must stay alive until the loop ends, since both passes start a program that depends on the
  // file; its destructor then restores the user's own configuration.
  const ScopedRoamingConfig config(HexEncode(ciphertext));
  test::ScopedTempDir temp;

  for (const std::string handoff : {"args", "block"}) {
    SCOPED_TRACE(handoff);
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_demo");
    // The program's path comes first because the list is the whole argument vector, including the
    // program name.
    options.arguments = {options.program, "--crash=access-violation", "--handoff=" + handoff,
                         "--type=renderer", "--annotation=k1=v1", "--annotation=k2=v2",
                         "--crash-info=channel:test#build:42"};
    // Both temporary folder variables point into |temp|, so the dumps land in its "ZqDemo" folder,
    // where the loop below looks for them.
    options.environment = {{"TMP", temp.Utf8()},
                           {"TEMP", temp.Utf8()},
                           {"crash_report_app_name", "ZqDemo"},
                           {"crash_report_crash_info", "channel:test#build:42"}};
    options.timeout_ms = 120000;
    const auto result = test::RunChildProcess(options);
    // Only the start and the timeout are checked: the program is meant to crash, so its exit
    // status says nothing about success.
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);

    std::vector<std::filesystem::path> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path() / "ZqDemo")) {
      if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
    }
    ASSERT_GE(dumps.size(), 2u) << result.standard_output << result.standard_error;
    for (const auto& dump : dumps) {
      SCOPED_TRACE(test::PathToUtf8(dump));
      const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(test::PathToUtf8(dump)));
      ASSERT_TRUE(comment.valid);
      const AnnotationMap& map = comment.annotations;
      // "channel" and "build" come from the crash information "channel:test#build:42", "extra"
      // from the configured crash context. Neither the configuration nor the child's added
      // variables give a user or device id, yet both keys must be present with empty values.
      const std::pair<const char*, const char*> expected[] = {
          {"k1", "v1"},          {"k2", "v2"},         {"channel", "test"},
          {"build", "42"},       {"ptype", "renderer"}, {"process_type", "renderer"},
          {"_productName", "ZqDemo"}, {"_version", "2.0"}, {"guid", "g-1"},
          {"ver", "30.1.0"},     {"extra", "e"},       {"user_id", ""},
          {"device_id", ""},     {"osarch", "x86_64"}};
      for (const auto& [key, value] : expected) {
        // Ends the test on a missing key, because at() below would throw for it.
        ASSERT_TRUE(map.contains(key)) << key;
        EXPECT_EQ(map.at(key), value) << key;
      }
      // These two depend on the run and the system, so only their presence is checked.
      EXPECT_TRUE(map.contains("pid") && map.contains("platform"));
    }
    // Without this the second pass would find the first pass's dumps and could succeed without
    // writing its own.
    std::filesystem::remove_all(temp.path() / "ZqDemo");
  }
}

}  // namespace
}  // namespace zq
