// A real crash of the demonstration application uploaded by the reporter to
// a server on loopback; with the server down, the dump stays pending until a
// run of the upload mode sends it.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/encryptor.h"
#include "config/hex.h"
#include "crashreport/minidump_comment.h"
#include "test_support/child_process.h"
#include "test_support/loopback_http_server.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/upload_body_reader.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// Keeps the whole run inside one temporary folder: the configuration, the dumps and the home of
// the child processes. Configure has to come before Crash or the upload mode, because those
// processes learn the server and the dump folder from the file it writes.
class CrashUploadEndToEnd : public ::testing::Test {
 protected:
  // Writes the configuration with |url| as the crash server.
  void Configure(const std::string& url) {
    // The two versions differ on purpose of the check on the query below, which must show 30.1.0
    // and not 9.8.7.
    const nlohmann::json config = {{"zq_crash_reporter",
                                    {{"app_name", "ZqDemo"},
                                     {"app_version", "9.8.7"},
                                     {"crash_dump_dir", root_.Child("dumps")},
                                     {"electron_version", "30.1.0"},
                                     {"crashpad_server_url", url}}}};
    std::string ciphertext;
    ASSERT_TRUE(EncryptConfig(config.dump(), &ciphertext));
    // Same format as the tool writes: the ciphertext as hex text. Calling Configure again replaces
    // the file, which is how a test moves to another server.
    test::WriteFileOrFail(root_.path() / "config" / "zq_crash_reporter_config.dat",
                          HexEncode(ciphertext));
    fs::create_directories(root_.path() / "config" / "ZqDemo");
  }
  test::ChildProcessOptions Options(std::vector<std::string> arguments) {
    test::ChildProcessOptions options;
    options.program = arguments[0];
    options.arguments = std::move(arguments);
    // Points the child's temporary, home and configuration folders into the test's own folder, so
    // that settings of the user who runs the test play no part.
    options.environment = {{"TMPDIR", root_.Utf8()},
                           {"HOME", root_.Utf8()},
                           {"XDG_CONFIG_HOME", root_.Child("config")}};
    return options;
  }
  test::ChildProcessResult Crash() {
    // The build=42 annotation and the renderer type are looked for again in the uploaded form.
    const std::string demo = test::ProgramPath("zq_crash_demo");
    return test::RunChildProcess(Options({demo, "--crash=segv", "--handoff=block", "--type=renderer",
                                          "--annotation=build=42"}));
  }
  std::string RegularDump() {
    std::vector<std::string> dumps;
    for (const auto& entry : fs::directory_iterator(root_.path() / "dumps")) {
      const std::string name = entry.path().filename().string();
      // A crash also leaves a full dump, whose name ends in .dmp as well, so the second condition
      // is needed to tell them apart.
      if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) dumps.push_back(entry.path().string());
    }
    // Exactly one regular dump is expected. With none, the empty path is returned after the
    // failure is recorded, instead of reading past the end of the vector.
    EXPECT_EQ(dumps.size(), 1u);
    return dumps.empty() ? std::string() : dumps[0];
  }
  test::ScopedTempDir root_;
};

TEST_F(CrashUploadEndToEnd, CrashIsUploadedWithItsAnnotationsAndMarked) {
  test::LoopbackHttpServer server(test::LoopbackHttpServerOptions{.status = 200, .response_body = "id-1"});
  Configure(server.url() + "/submit");
  const auto result = Crash();
  ASSERT_TRUE(result.started);
  // The demo must still die of the signal itself after the dump was handled, not exit normally.
  EXPECT_EQ(result.term_signal, SIGSEGV);
  const std::string dump = RegularDump();
  const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(dump));
  EXPECT_TRUE(comment.uploaded);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // No product parameter appears because BuildUploadUrl leaves out annotations that the comment
  // lacks. The guid is different for a new crash, so it is read from the dump.
  EXPECT_EQ(requests[0].target, "/submit?version=30.1.0&guid=" + comment.annotations.at("guid"))
      << requests[0].target;
  const auto plain = test::Gunzip(requests[0].body);
  ASSERT_TRUE(plain);
  // The first two entries include the blank line between part header and content, so they check
  // the value together with its name.
  for (const char* field : {"name=\"build\"\r\n\r\n42\r\n", "name=\"ptype\"\r\n\r\nrenderer\r\n",
                            "name=\"platform\"", "filename=\"" }) {
    EXPECT_NE(plain->find(field), std::string::npos) << field;
  }
  const std::string& out = result.standard_output;
  EXPECT_NE(out.find("[zq_crash] upload to crashpad server: " + server.url() + "/submit\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[zq_crash] succeed to upload minidump to crashpad server " + server.url() +
                     "/submit\n"), std::string::npos) << out;
}

TEST_F(CrashUploadEndToEnd, DumpOfACrashDuringAnOutageIsSentByTheUploadMode) {
  std::string url;
  {
    // The server lives only in this block. Its URL is kept, but nothing listens there any more
    // when the crash happens.
    test::LoopbackHttpServer gone;
    url = gone.url() + "/submit";
  }
  Configure(url);
  const auto crash = Crash();
  ASSERT_TRUE(crash.started);
  EXPECT_NE(crash.standard_output.find("[zq_crash] fail to upload minidump to crashpad server " + url),
            std::string::npos) << crash.standard_output;
  const std::string dump = RegularDump();
  EXPECT_FALSE(ParseMinidumpComment(ReadMinidumpComment(dump)).uploaded);

  test::LoopbackHttpServer server(200);
  // The new server has its own address, so the configuration must be written again before the
  // reporter starts.
  Configure(server.url() + "/submit");
  const std::string reporter = test::ProgramPath("zq_crash_reporter");
  const auto sweep = test::RunChildProcess(Options({reporter, "/crashpad_upload"}));
  EXPECT_EQ(sweep.exit_code, 0);
  EXPECT_NE(sweep.standard_output.find("[zq_crash] minidump: " + dump + "\n"), std::string::npos)
      << sweep.standard_output;
  // The full dump is in the same folder. Together with the single request below, this shows that
  // the sweep saw it and did not send it.
  EXPECT_NE(sweep.standard_output.find("[zq_crash] skip full minidump: "), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(ParseMinidumpComment(ReadMinidumpComment(dump)).uploaded);
}

}  // namespace
}  // namespace zq
