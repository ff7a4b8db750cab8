// A real crash of the demonstration application under Wine with annotations
// of its own and of the shared client library it loads (a second module):
// both dumps carry them in their comment with the crash information and the
// fixed keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/encryptor.h"
#include "config/hex.h"
#include "dump_comment/minidump_comment.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Builds a self-contained folder with the programs, their libraries and an encrypted
// configuration, crashes the demo there once per hand-off, and compares the annotations parsed
// from the dumps with a fixed table. The copies and the configuration must exist before the first
// run. Both runs share the folder, so the dump directory is removed at the end of each pass.
TEST(CrashAnnotationsCapture, DemoAnnotationsReachBothDumps) {
  std::string ciphertext;
  ASSERT_TRUE(EncryptConfig(
      R"({"zq_crash_reporter":{"app_name":"ZqDemo","app_version":"2.0","guid":"g-1",)"
      R"("electron_version":"30.1.0","crashpad_server_url":"http://127.0.0.1:9/upload",)"
      R"("crash_context":{"extra":"e"}}})",
      &ciphertext));
  // Private copies of the programs with the configuration beside the
  // reporter: the prefix's roaming folder stays untouched.
  test::ScopedTempDir temp;
  // The sources are taken from the folder that holds the built demo. Windows looks for libraries
  // in the program's own folder first, so the DLLs go beside the executables. A missing source
  // file makes copy_file throw, which fails the test.
  for (const char* file : {"zq_crash_demo.exe", "zq_crash_reporter.exe", "quarlin.dll",
                           "zq_crash_client.dll"}) {
    std::filesystem::copy_file(test::Utf8ToPath(test::ProgramPath("zq_crash_demo")).parent_path() / file,
                               temp.path() / file);
  }
  // The file holds the ciphertext as hexadecimal text, not as raw bytes.
  test::WriteFileOrFail(temp.path() / "zq_crash_reporter_config.dat", HexEncode(ciphertext));

  for (const std::string handoff : {"args", "block"}) {
    SCOPED_TRACE(handoff);
    test::ChildProcessOptions options;
    // The copy has to be started, not the built original, or the configuration would not lie
    // beside the programs in use.
    options.program = test::PathToUtf8(temp.path() / "zq_crash_demo.exe");
    options.arguments = {options.program, "--crash=access-violation", "--handoff=" + handoff,
                         "--type=renderer", "--annotation=k1=v1", "--annotation=k2=v2",
                         "--module-annotation=addon=loaded", "--crash-info=channel:test#build:42"};
    // Windows consults TMP before TEMP when it picks the temporary folder; with both redirected,
    // the dumps land in ZqDemo under the test's own directory.
    options.environment = {{"TMP", temp.Utf8()},
                           {"TEMP", temp.Utf8()},
                           {"crash_report_app_name", "ZqDemo"},
                           {"crash_report_crash_info", "channel:test#build:42"}};
    // Two minutes for one crash; a run that exceeds this fails on timed_out below.
    options.timeout_ms = 120000;
    const auto result = test::RunChildProcess(options);
    ASSERT_TRUE(result.started);
    // There is no terminating signal to compare here, so the run is judged by its start, its end
    // in time and its dumps.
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
      // The addon entry proves that the second module was read, since the demo's own --annotation
      // options set just k1 and k2. The architecture is compared by value, so this table holds for
      // x86_64 builds.
      const std::pair<const char*, const char*> expected[] = {
          {"k1", "v1"},          {"k2", "v2"},         {"channel", "test"},
          {"build", "42"},       {"ptype", "renderer"}, {"process_type", "renderer"},
          {"_productName", "ZqDemo"}, {"_version", "2.0"}, {"guid", "g-1"},
          {"ver", "30.1.0"},     {"extra", "e"},       {"user_id", ""},
          {"device_id", ""},     {"osarch", "x86_64"}, {"addon", "loaded"}};
      for (const auto& [key, value] : expected) {
        ASSERT_TRUE(map.contains(key)) << key;
        EXPECT_EQ(map.at(key), value) << key;
      }
      EXPECT_TRUE(map.contains("pid") && map.contains("platform"));
    }
    // Keeps the dumps of the args run from being counted for the block run.
    std::filesystem::remove_all(temp.path() / "ZqDemo");
  }
}

}  // namespace
}  // namespace zq
