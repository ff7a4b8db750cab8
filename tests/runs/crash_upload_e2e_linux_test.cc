// A real crash of the demonstration application uploaded by the reporter to
// a server on loopback; with the server down, the dump stays pending until a
// run of the upload mode sends it.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "dump_comment/minidump_comment.h"
#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/loopback_http_server.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/upload_body_reader.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// Runs the demonstration application as a child process inside a temporary folder, lets the
// reporter upload the dump, and then compares three things: the request the server saw, the
// comment in the dump file, and the messages printed. The configuration must be written before a
// crash, because the child processes read it from the folder named in their environment. Whether a
// dump has been sent is read from the uploaded mark in its comment, which the upload mode also
// updates. Configuration, dumps and collector storage share one temporary root, so a test can
// change the server and still find the dumps of an earlier crash.
class CrashUploadEndToEnd : public ::testing::Test {
 protected:
  // Writes the configuration with |url| as the crash server.
  void Configure(const std::string& url) {
    const nlohmann::json config = {{"zq_crash_reporter",
                                    {{"app_name", "ZqDemo"},
                                     {"app_version", "9.8.7"},
                                     {"crash_dump_dir", root_.Child("dumps")},
                                     {"electron_version", "30.1.0"},
                                     {"crashpad_server_url", url}}}};
    // A fatal failure here returns from Configure only, and the calling test carries on with its
    // next statement.
    ASSERT_NO_FATAL_FAILURE(
        test::WriteEncryptedConfig(root_.path() / "config" / "zq_crash_reporter_config.dat", config));
    fs::create_directories(root_.path() / "config" / "ZqDemo");
  }
  // The first argument doubles as the program to start and as its argv[0], so the list must not be
  // empty. It is copied out before the vector is moved from; the other order would read an emptied
  // vector.
  test::ChildProcessOptions Options(std::vector<std::string> arguments) {
    test::ChildProcessOptions options;
    options.program = arguments[0];
    options.arguments = std::move(arguments);
    options.environment = {{"TMPDIR", root_.Utf8()},
                           {"HOME", root_.Utf8()},
                           {"XDG_CONFIG_HOME", root_.Child("config")}};
    return options;
  }
  // The result covers the reporter too, since it shares the demo's output; that is why tests look
  // for upload messages in it.
  test::ChildProcessResult Crash() {
    const std::string demo = test::ProgramPath("zq_crash_demo");
    return test::RunChildProcess(Options({demo, "--crash=segv", "--handoff=block", "--type=renderer",
                                          "--annotation=build=42"}));
  }
  // Expects exactly one regular dump, so a test that crashes twice has to remove the first dump in
  // between. The full dump also ends in ".dmp" and needs the second check to be left out. A
  // function that returns a value cannot use ASSERT_EQ, so a missing dump is recorded as a failure
  // and an empty path is returned.
  std::string RegularDump() {
    std::vector<std::string> dumps;
    for (const auto& entry : fs::directory_iterator(root_.path() / "dumps")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) dumps.push_back(entry.path().string());
    }
    EXPECT_EQ(dumps.size(), 1u);
    return dumps.empty() ? std::string() : dumps[0];
  }
  test::ScopedTempDir root_;
};

TEST_F(CrashUploadEndToEnd, CrashIsUploadedWithItsAnnotationsAndMarked) {
  test::LoopbackHttpServer server(test::LoopbackHttpServerOptions{.status = 200, .response_body = "id-1"});
  // The token in the query serves two checks: it has to reach the server unchanged, and it must
  // not appear in the output.
  Configure(server.url() + "/submit?token=s3cret-token");
  const auto result = Crash();
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.term_signal, SIGSEGV);
  const std::string dump = RegularDump();
  const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(dump));
  EXPECT_TRUE(comment.uploaded);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The URL already has a query, so version and guid are joined with "&". The guid expected is the
  // one stored in the dump's own comment, which ties the request to this dump.
  EXPECT_EQ(requests[0].target, "/submit?token=s3cret-token&version=30.1.0&guid=" + comment.annotations.at("guid"))
      << requests[0].target;
  const auto plain = test::Gunzip(requests[0].body);
  ASSERT_TRUE(plain);
  // The first two strings span the end of a part's header, the blank line and the value, so they
  // prove that name and value belong together: build comes from --annotation and ptype from
  // --type. For the last two, only their presence is checked.
  for (const char* field : {"name=\"build\"\r\n\r\n42\r\n", "name=\"ptype\"\r\n\r\nrenderer\r\n",
                            "name=\"platform\"", "filename=\"" }) {
    EXPECT_NE(plain->find(field), std::string::npos) << field;
  }
  const std::string& out = result.standard_output;
  EXPECT_NE(out.find("[zq_crash] upload to crashpad server: " + server.url() + "/submit?token=***\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[zq_crash] succeed to upload minidump to crashpad server " + server.url() +
                     "/submit?token=***\n"), std::string::npos) << out;
  // Searching for the start of the token also catches output that shows only part of it.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << "the log never shows the token";
}

TEST_F(CrashUploadEndToEnd, DumpOfACrashDuringAnOutageIsSentByTheUploadMode) {
  std::string url;
  {
    // The server ends with this block, so the address kept in url has no server of this test
    // behind it when the demo crashes.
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
  // The new server has its own address, so the configuration is written again. The sweep therefore
  // sends the old dump to the server configured now, not to the one configured at the crash.
  Configure(server.url() + "/submit");
  const std::string reporter = test::ProgramPath("zq_crash_reporter");
  const auto sweep = test::RunChildProcess(Options({reporter, "/crashpad_upload"}));
  EXPECT_EQ(sweep.exit_code, 0);
  EXPECT_NE(sweep.standard_output.find("[zq_crash] minidump: " + dump + "\n"), std::string::npos)
      << sweep.standard_output;
  // The full dump lies beside the regular one and is passed over, which is why a single request is
  // expected below.
  EXPECT_NE(sweep.standard_output.find("[zq_crash] skip full minidump: "), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(ParseMinidumpComment(ReadMinidumpComment(dump)).uploaded);
}

// The HTTP stack is loaded only for the upload, after the release: a
// libcurl that cannot be loaded costs the upload, never the crash.
TEST_F(CrashUploadEndToEnd, CrashIsKeptWhenTheHttpLibraryCannotLoad) {
  test::LoopbackHttpServer server(200);
  Configure(server.url() + "/submit");
  const fs::path broken = root_.path() / "broken_libraries";
  fs::create_directories(broken);
  // A text file under the library's name is found first through LD_LIBRARY_PATH, and the loader
  // rejects it because it is not an ELF file.
  test::WriteFileOrFail(broken / "libcurl.so.4", "not a library");
  test::ChildProcessOptions options = Options({test::ProgramPath("zq_crash_demo"), "--crash=segv"});
  options.environment["LD_LIBRARY_PATH"] = broken.string();
  const auto crash = test::RunChildProcess(options);
  ASSERT_TRUE(crash.started);
  EXPECT_EQ(crash.term_signal, SIGSEGV);
  const std::string& out = crash.standard_output;
  EXPECT_NE(out.find("[zq_crash] application released "), std::string::npos) << out;
  EXPECT_NE(crash.standard_error.find("cannot load libcurl.so.4: "), std::string::npos)
      << crash.standard_error;
  EXPECT_NE(out.find("[zq_crash] fail to upload minidump to crashpad server " + server.url()),
            std::string::npos) << out;
  EXPECT_TRUE(server.Requests().empty());
  const std::string dump = RegularDump();
  EXPECT_FALSE(ParseMinidumpComment(ReadMinidumpComment(dump)).uploaded);
  // Dropping the four characters of ".dmp" gives the common stem: "a.dmp" leads to "a_full.dmp".
  EXPECT_TRUE(fs::exists(dump.substr(0, dump.size() - 4) + "_full.dmp"));
}

// The stored reports of the collector's |storage|: id to record.
std::map<std::string, nlohmann::json> StoredReports(const fs::path& storage) {
  std::map<std::string, nlohmann::json> reports;
  for (const auto& entry : fs::directory_iterator(storage)) {
    const std::string name = entry.path().filename().string();
    // Only the records themselves count. A ".stacks.json" file also ends in ".json" and would
    // otherwise appear as a second report with an id ending in ".stacks".
    if (!name.ends_with(".json") || name.starts_with(".") || name.ends_with(".stacks.json")) continue;
    reports[entry.path().stem().string()] =
        nlohmann::json::parse(test::ReadFileOrEmpty(entry.path()), nullptr, false);
  }
  return reports;
}

TEST_F(CrashUploadEndToEnd, CollectorHoldsTheReportAndTakesPendingDumpsLater) {
  const fs::path storage = root_.path() / "reports";
  int port = 0;
  {
    test::CollectorProcess collector({"--port=0", "--storage=" + storage.string()});
    // The port chosen for --port=0 is kept beyond this block, so that the second collector can
    // listen where the configuration already points.
    port = collector.Port();
    ASSERT_NE(port, 0) << collector.first_line();
    Configure("http://127.0.0.1:" + std::to_string(port) + "/submit");
    ASSERT_TRUE(Crash().started);
  }
  const std::string dump = RegularDump();
  const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(dump));
  ASSERT_TRUE(comment.uploaded);
  auto reports = StoredReports(storage);
  ASSERT_EQ(reports.size(), 1u);
  const auto& [id, record] = *reports.begin();
  // Every annotation of the comment arrived as a form field.
  AnnotationMap fields;
  for (const auto& [key, value] : record["annotations"].items()) fields[key] = value.get<std::string>();
  EXPECT_EQ(fields, comment.annotations);
  EXPECT_EQ(record["query"]["version"], "30.1.0");
  EXPECT_EQ(record["query"]["guid"], comment.annotations.at("guid"));
  // The stored dump is the file as it was sent: the one on disk differs only
  // in the mark the reporter set afterwards.
  std::string sent = test::ReadFileOrEmpty(storage / (id + ".dmp"));
  const std::string on_disk = test::ReadFileOrEmpty(dump);
  const std::string pending_mark = "\"uploaded\":0}", done_mark = "\"uploaded\":1}";
  // Stops the test before the replacement, as std::string::replace throws when given npos as its
  // position.
  ASSERT_NE(sent.find(pending_mark), std::string::npos);
  // Both marks have the same length, so only the digit changes and no later byte of the dump
  // moves.
  sent.replace(sent.find(pending_mark), pending_mark.size(), done_mark);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary dumps.
  EXPECT_TRUE(sent == on_disk) << "stored dump differs from the file on disk";
  // Leaves the next crash's dump as the only regular one, as RegularDump requires.
  fs::remove(dump);

  // The collector is down: the next crash stays pending...
  ASSERT_TRUE(Crash().started);
  const std::string pending = RegularDump();
  EXPECT_FALSE(ParseMinidumpComment(ReadMinidumpComment(pending)).uploaded);
  // ...until the upload mode runs with the collector back.
  test::CollectorProcess collector({"--port=" + std::to_string(port), "--storage=" + storage.string()});
  ASSERT_EQ(collector.Port(), port) << collector.first_line();
  const auto sweep = test::RunChildProcess(Options({test::ProgramPath("zq_crash_reporter"), "/crashpad_upload"}));
  EXPECT_EQ(sweep.exit_code, 0);
  EXPECT_TRUE(ParseMinidumpComment(ReadMinidumpComment(pending)).uploaded);
  // One report from the first crash, kept in the storage folder across the restart, and one from
  // the sweep.
  EXPECT_EQ(StoredReports(storage).size(), 2u);
}

}  // namespace
}  // namespace zq
