// A real crash of the demonstration application with annotations of its
// own: both dumps carry them in their comment with the crash information
// and the fixed keys.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "dump_comment/minidump_comment.h"
#include "test_support/child_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Runs the demo in a child process whose home and configuration folders lie in a temporary
// directory, then parses the comment of the dumps it leaves under .cache/ZqDemo/crash_dumps. The
// first test drives the child itself and compares a table of keys; the other two share Configure,
// which writes the configuration, and CrashDemo, which crashes the demo and hands back the parsed
// comments. The configuration has to be in place before the child starts. Dumps are deleted after
// each run, so the counts in the next one concern that run alone.
TEST(CrashAnnotationsCapture, DemoAnnotationsReachBothDumps) {
  test::ScopedTempDir root;
  std::filesystem::create_directories(root.path() / "config" / "ZqDemo");
  // The server address matters though nothing is received there: the dumps carry annotations only
  // when they are meant for upload. The wrapper stops the test if the helper fails fatally, since
  // such a failure would otherwise end just the helper.
  ASSERT_NO_FATAL_FAILURE(test::WriteEncryptedConfig(
      root.path() / "config" / "zq_crash_reporter_config.dat",
      nlohmann::json::parse(R"({"zq_crash_reporter":{"app_name":"ZqDemo","app_version":"2.0","guid":"g-1",)"
                            R"("electron_version":"30.1.0","crashpad_server_url":"http://127.0.0.1:9/upload",)"
                            R"("crash_context":{"extra":"e"}}})")));

  for (const std::string handoff : {"args", "block"}) {
    SCOPED_TRACE(handoff);
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_demo");
    options.arguments = {options.program, "--crash=segv", "--handoff=" + handoff,
                         "--type=renderer", "--annotation=k1=v1", "--annotation=k2=v2",
                         "--crash-info=channel:test#build:42"};
    // The reporter finds its configuration through XDG_CONFIG_HOME, and HOME decides where the
    // dumps land. The application name and crash information are given here as well, so both
    // hand-offs are expected to yield the same keys.
    options.environment = {{"TMPDIR", root.Utf8()},
                           {"HOME", root.Utf8()},
                           {"XDG_CONFIG_HOME", root.Child("config")},
                           {"crash_report_app_name", "ZqDemo"},
                           {"crash_report_crash_info", "channel:test#build:42"}};
    const auto result = test::RunChildProcess(options);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.term_signal, SIGSEGV);

    std::vector<std::filesystem::path> dumps;
    // Without an error_code argument the iterator throws when the folder is missing, so a run that
    // wrote nothing fails here.
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / ".cache" / "ZqDemo" / "crash_dumps")) {
      if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
    }
    // Fatal on purpose: with an empty list the loop below would check nothing and pass. The full
    // dump also ends in .dmp and is counted.
    ASSERT_GE(dumps.size(), 2u) << result.standard_output;
    for (const auto& dump : dumps) {
      SCOPED_TRACE(dump.string());
      const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(dump.string()));
      ASSERT_TRUE(comment.valid);
      EXPECT_FALSE(comment.uploaded);
      const AnnotationMap& map = comment.annotations;
      // Several sources meet here: --type=renderer must appear as both ptype and process_type,
      // channel:test#build:42 splits into channel=test and build=42, app_version 2.0 becomes
      // _version, and electron_version becomes ver. The configuration sets neither user_id nor
      // device_id, yet both keys must exist.
      const std::pair<const char*, const char*> expected[] = {
          {"k1", "v1"},          {"k2", "v2"},         {"channel", "test"},
          {"build", "42"},       {"ptype", "renderer"}, {"process_type", "renderer"},
          {"_productName", "ZqDemo"}, {"_version", "2.0"}, {"guid", "g-1"},
          {"ver", "30.1.0"},     {"extra", "e"},       {"user_id", ""},
          {"device_id", ""}};
      for (const auto& [key, value] : expected) {
        ASSERT_TRUE(map.contains(key)) << key;
        EXPECT_EQ(map.at(key), value) << key;
      }
      // These values depend on the run or the machine, so their presence is checked rather than
      // their text.
      for (const char* key : {"pid", "osarch", "platform"}) EXPECT_TRUE(map.contains(key)) << key;
      EXPECT_NE(map.at("pid"), "0");
    }
    // Leftover dumps would let the second hand-off meet the minimum of two without writing its
    // own.
    std::filesystem::remove_all(root.path() / ".cache" / "ZqDemo" / "crash_dumps");
  }
}

// A configured crash server (never reached) and the crash log's folder.
void Configure(const test::ScopedTempDir& root) {
  std::filesystem::create_directories(root.path() / "config" / "ZqDemo");
  // ASSERT macros return from the enclosing function without a value, so Configure has to stay
  // void.
  ASSERT_NO_FATAL_FAILURE(test::WriteEncryptedConfig(
      root.path() / "config" / "zq_crash_reporter_config.dat",
      nlohmann::json::parse(
          R"({"zq_crash_reporter":{"app_name":"ZqDemo","crashpad_server_url":"http://127.0.0.1:9/upload"}})")));
}

// Crashes the demo with |extra| options; returns the parsed comments of the
// dumps it left.
std::vector<ParsedComment> CrashDemo(const test::ScopedTempDir& root, std::vector<std::string> extra,
                                     std::string* output) {
  // No application name is passed here, so the ZqDemo folder read below depends on the
  // configuration; call Configure first.
  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_demo");
  options.arguments = {options.program, "--crash=segv"};
  options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
  options.environment = {{"TMPDIR", root.Utf8()},
                         {"HOME", root.Utf8()},
                         {"XDG_CONFIG_HOME", root.Child("config")}};
  const auto result = test::RunChildProcess(options);
  // EXPECT rather than ASSERT, because a function that returns a vector cannot hold a fatal
  // assertion.
  EXPECT_TRUE(result.started);
  // Released by the reporter, the demo dies of its own crash.
  EXPECT_EQ(result.term_signal, SIGSEGV);
  *output = result.standard_output;
  std::vector<ParsedComment> comments;
  for (const auto& entry : std::filesystem::directory_iterator(root.path() / ".cache" / "ZqDemo" / "crash_dumps")) {
    if (entry.path().extension() == ".dmp") {
      comments.push_back(ParseMinidumpComment(ReadMinidumpComment(entry.path().string())));
    }
  }
  // The comments are already parsed into memory, so the folder can go; a later call on the same
  // root then returns its own dumps alone.
  std::filesystem::remove_all(root.path() / ".cache" / "ZqDemo" / "crash_dumps");
  return comments;
}

// The demo and a second module both set k1, to v1 and to module. Which value wins is left open:
// the test asks for the key alone, while addon, set by one module, must keep its value.
TEST(CrashAnnotationsCapture, AnnotationsOfTwoModulesAreMerged) {
  test::ScopedTempDir root;
  Configure(root);
  std::string output;
  const auto comments = CrashDemo(
      root, {"--annotation=k1=v1", "--module-annotation=addon=loaded", "--module-annotation=k1=module"},
      &output);
  ASSERT_EQ(comments.size(), 2u) << output;
  for (const ParsedComment& comment : comments) {
    ASSERT_TRUE(comment.valid);
    EXPECT_EQ(comment.annotations.at("addon"), "loaded");
    EXPECT_TRUE(comment.annotations.contains("k1"));
  }
}

// Spoils the annotation records in three ways, one crash per kind, and requires that the damage
// costs neither a dump nor the annotations of the other module.
TEST(CrashAnnotationsCapture, HostileRecordsStillGiveBothDumps) {
  test::ScopedTempDir root;
  Configure(root);
  for (const std::string kind : {"cycle", "huge", "signature"}) {
    SCOPED_TRACE(kind);
    std::string output;
    const auto comments = CrashDemo(
        root, {"--annotation=k1=v1", "--hostile-annotations=" + kind, "--module-annotation=addon=ok"},
        &output);
    ASSERT_EQ(comments.size(), 2u) << output;
    for (const ParsedComment& comment : comments) {
      ASSERT_TRUE(comment.valid);
      // The sound module is still read; the fixed keys are still there.
      EXPECT_EQ(comment.annotations.at("addon"), "ok");
      EXPECT_TRUE(comment.annotations.contains("pid"));
    }
    // The skipped module must also be reported; the reporter's messages arrive in the demo's
    // captured standard output.
    EXPECT_NE(output.find("[zq_crash] init module failed: "), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace zq
