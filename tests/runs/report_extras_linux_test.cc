// What a report carries beyond its dump, from a real crash of the demo to the
// real collector on loopback: the breadcrumbs as the report page's timeline
// (loaded in headless Chromium) and in its JSON twin; the attachments'
// tails, received whole by the collector and by Python's own multipart
// parser, listed, shown escaped and offered for download.
#include <signal.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/headless_browser_linux.h"
#include "test_support/loopback_http_server.h"
#include "test_support/upload_body_reader.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

const std::string kHostile = "<img src=x onerror=\"document.title='owned'\">";

class ReportExtras : public ::testing::Test {
 protected:
  void SetUp() override {
    collector_ = std::make_unique<test::CollectorProcess>(
        std::vector<std::string>{"--port=0", "--storage=" + root_.Child("storage")});
    ASSERT_GT(collector_->Port(), 0) << collector_->first_line();
    url_ = "http://127.0.0.1:" + std::to_string(collector_->Port());
  }

  // Writes the configuration (the collector, or |server|, as the crash
  // server, |extra| settings merged in).
  void Configure(const nlohmann::json& extra = nlohmann::json::object(), std::string server = {}) {
    nlohmann::json settings = {{"app_name", "ZqDemo"},
                               {"crash_dump_dir", root_.Child("dumps")},
                               {"crashpad_server_url", server.empty() ? url_ + "/submit" : server}};
    settings.update(extra);
    fs::create_directories(root_.path() / "config" / "ZqDemo");
    ASSERT_NO_FATAL_FAILURE(test::WriteEncryptedConfig(root_.path() / "config" / "zq_crash_reporter_config.dat",
                                                       {{"zq_crash_reporter", settings}}));
  }

  // Crashes the demo with |arguments|; returns the id of the report the
  // collector answered (empty when none).
  std::string CrashAndUpload(const std::vector<std::string>& arguments, test::ChildProcessResult* result) {
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_demo");
    options.arguments = {options.program, "--crash=segv"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {{"TMPDIR", root_.Utf8()},
                           {"HOME", root_.Utf8()},
                           {"XDG_CONFIG_HOME", root_.Child("config")}};
    *result = test::RunChildProcess(options);
    EXPECT_EQ(result->term_signal, SIGSEGV);
    std::smatch id;
    if (!std::regex_search(result->standard_output, id, std::regex("response: ([0-9a-f]{32})"))) return {};
    return id[1].str();
  }

  // Two files to attach: a text log (with markup in it) longer than its
  // byte count, and binary bytes; returns the tails the report should hold.
  std::pair<std::string, std::string> WriteAttachments() {
    std::string log;
    for (int i = 0; i < 20000; ++i) log += "line " + std::to_string(i) + " " + kHostile + "\n";
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7);
    std::ofstream(root_.path() / "app.log", std::ios::binary) << log;
    std::ofstream(root_.path() / "blob.bin", std::ios::binary) << binary;
    return {log.substr(log.size() - 100000), binary};
  }

  std::string Get(const std::string& path) {
    test::ChildProcessOptions options;
    options.program = "/usr/bin/curl";
    options.arguments = {options.program, "-sS", "--fail", url_ + path};
    return test::RunChildProcess(options).standard_output;
  }

  // The DOM of the collector's page at |path| once Chromium has loaded it.
  std::string LoadInBrowser(const std::string& path) {
    return test::LoadInBrowser(root_.path() / "browser", url_ + path);
  }

  test::ScopedTempDir root_;
  std::unique_ptr<test::CollectorProcess> collector_;
  std::string url_;
};

TEST_F(ReportExtras, BreadcrumbsAreTheReportPagesTimeline) {
  ASSERT_TRUE(fs::exists(test::kChromium)) << "no " << test::kChromium << ": run scripts/setup";
  Configure();
  test::ChildProcessResult crash;
  const std::string id = CrashAndUpload({"--breadcrumbs=120", "--breadcrumb=ui=" + kHostile}, &crash);
  ASSERT_FALSE(id.empty()) << crash.standard_output;

  const auto report = nlohmann::json::parse(Get("/reports/" + id + ".json"));
  const auto& breadcrumbs = report["breadcrumbs"];
  ASSERT_EQ(breadcrumbs.size(), 100u) << report["breadcrumbs"].dump().substr(0, 500);
  EXPECT_EQ(breadcrumbs[0]["message"], "step 21");
  EXPECT_EQ(breadcrumbs[99]["category"], "ui");
  EXPECT_EQ(breadcrumbs[99]["message"], kHostile);
  EXPECT_TRUE(std::regex_match(breadcrumbs[99]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  const std::string page = LoadInBrowser("/reports/" + id);
  const auto section = page.find("<h2>Breadcrumbs</h2>");
  ASSERT_NE(section, std::string::npos) << page.substr(0, 3000);
  // Newest last: step 119, then the hostile one, as text.
  const auto step = page.find("step 119", section);
  const auto hostile = page.find("&lt;img src=x onerror=\"document.title='owned'\"&gt;", section);
  ASSERT_NE(step, std::string::npos);
  ASSERT_NE(hostile, std::string::npos);
  EXPECT_LT(step, hostile);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("owned</title>"), std::string::npos);
}

TEST_F(ReportExtras, AttachmentsAreStoredListedShownAndOffered) {
  ASSERT_TRUE(fs::exists(test::kChromium)) << "no " << test::kChromium << ": run scripts/setup";
  const auto [log_tail, binary] = WriteAttachments();
  ASSERT_EQ(mkfifo(root_.Child("fifo").c_str(), 0600), 0);
  // The log configured with a byte count, the rest named at run time.
  Configure({{"attachments", {{root_.Child("app.log"), "100000"}}}});
  test::ChildProcessResult crash;
  const std::string id = CrashAndUpload(
      {"--attachment=" + root_.Child("blob.bin"), "--attachment=" + root_.Child("fifo"), "--attachment=relative"},
      &crash);
  ASSERT_FALSE(id.empty()) << crash.standard_output;
  const std::string& out = crash.standard_output;
  EXPECT_NE(out.find("[zq_crash] attachment " + root_.Child("app.log") + ": copied the last 100000 of "),
            std::string::npos) << out;
  EXPECT_NE(out.find("[zq_crash] attachment " + root_.Child("fifo") + ": a FIFO, not a regular file: not copied"),
            std::string::npos) << out;
  EXPECT_NE(crash.standard_error.find("cannot attach relative"), std::string::npos) << crash.standard_error;
  // Sent, the copies are gone from beside the dump.
  for (const auto& entry : fs::directory_iterator(root_.path() / "dumps")) {
    EXPECT_FALSE(entry.path().string().ends_with("_attachments")) << entry.path();
  }

  const auto report = nlohmann::json::parse(Get("/reports/" + id + ".json"));
  const auto& list = report["record"]["attachments"];
  ASSERT_EQ(list.size(), 2u) << report["record"].dump().substr(0, 2000);
  EXPECT_EQ(list[0]["name"], "1_app.log");
  EXPECT_EQ(list[0]["size"], log_tail.size());
  EXPECT_EQ(list[1]["name"], "2_blob.bin");
  EXPECT_EQ(list[1]["size"], binary.size());
  EXPECT_TRUE(Get("/reports/" + id + "/attachments/1") == log_tail);
  EXPECT_TRUE(Get("/reports/" + id + "/attachments/2") == binary);
  EXPECT_EQ(Get("/reports/" + id + "/attachments/3"), "");

  const std::string page = LoadInBrowser("/reports/" + id);
  const auto section = page.find("<h2>Attachments (2)</h2>");
  ASSERT_NE(section, std::string::npos) << page.substr(0, 3000);
  EXPECT_NE(page.find(std::to_string(log_tail.size()) + " bytes", section), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=\"document.title='owned'\"&gt;", section), std::string::npos);
  EXPECT_NE(page.find("href=\"/reports/" + id + "/attachments/2\""), std::string::npos);
  EXPECT_NE(page.find("(binary)", section), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
}

TEST_F(ReportExtras, AttachmentPartsAreWholeForAnIndependentMultipartParser) {
  const auto [log_tail, binary] = WriteAttachments();
  test::LoopbackHttpServer server(test::LoopbackHttpServerOptions{.status = 200, .response_body = "id-1"});
  Configure({{"attachments", {{root_.Child("app.log"), "100000"}, {root_.Child("blob.bin"), ""}}}},
            server.url() + "/submit");
  test::ChildProcessResult crash;
  CrashAndUpload({}, &crash);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u) << crash.standard_output;
  const auto body = test::Gunzip(requests[0].body);
  ASSERT_TRUE(body);
  const fs::path message = root_.path() / "message";
  std::ofstream(message, std::ios::binary) << "Content-Type: " << requests[0].headers.at("content-type")
                                           << "\r\nMIME-Version: 1.0\r\n\r\n" << *body;
  // Python's email package splits the form (from bytes: its file reader
  // would turn a lone CR into a line end); each file part is written out
  // under its part name, the parts' names and file names listed in order.
  const char* script = R"(
import email.parser, email.policy, sys, os
with open(sys.argv[1], 'rb') as f:
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(f.read())
assert msg.is_multipart(), 'not multipart'
for part in msg.iter_parts():
    name = part.get_param('name', header='content-disposition')
    filename = part.get_param('filename', header='content-disposition')
    if filename:
        with open(os.path.join(sys.argv[2], name), 'wb') as out:
            out.write(part.get_payload(decode=True))
        print(name, filename)
)";
  test::ChildProcessOptions python;
  python.program = "/usr/bin/python3";
  python.arguments = {python.program, "-c", script, message.string(), root_.Utf8()};
  const auto parsed = test::RunChildProcess(python);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.standard_error;
  // The dump first, as before, then the attachments.
  EXPECT_TRUE(std::regex_match(parsed.standard_output,
                               std::regex("upload_file_minidump \\S+\\.dmp\n"
                                          "zq_attachment_01 1_app\\.log\nzq_attachment_02 2_blob\\.bin\n")))
      << parsed.standard_output;
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string log_part = read(root_.path() / "zq_attachment_01");
  const std::string binary_part = read(root_.path() / "zq_attachment_02");
  EXPECT_TRUE(log_part == log_tail) << log_part.size() << " bytes, not " << log_tail.size();
  EXPECT_TRUE(binary_part == binary) << binary_part.size() << " bytes, not " << binary.size() << ", first difference at "
                                     << std::mismatch(binary.begin(), binary.end(), binary_part.begin(), binary_part.end()).first - binary.begin();
}

// Runs |program| with |arguments| in the sandbox (application ZqDemo by
// its environment variable, as the consent needs it).
test::ChildProcessResult RunInSandbox(const test::ScopedTempDir& root, std::vector<std::string> arguments) {
  test::ChildProcessOptions options;
  options.program = arguments[0];
  options.arguments = std::move(arguments);
  options.environment = {{"TMPDIR", root.Utf8()},
                         {"HOME", root.Utf8()},
                         {"XDG_CONFIG_HOME", root.Child("config")},
                         {"crash_report_app_name", "ZqDemo"}};
  return test::RunChildProcess(options);
}

TEST_F(ReportExtras, UploadsWaitForConsentAndAWithdrawalDeletesPendingReports) {
  test::LoopbackHttpServer server(test::LoopbackHttpServerOptions{.status = 200, .response_body = "id-1"});
  Configure({{"require_upload_consent", true}}, server.url() + "/submit");
  const std::string demo = test::ProgramPath("zq_crash_demo");
  const std::string reporter = test::ProgramPath("zq_crash_reporter");
  const fs::path dumps = root_.path() / "dumps";
  const auto regular_dumps = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dumps)) {
      const std::string name = entry.path().filename().string();
      count += name.ends_with(".dmp") && !name.ends_with("_full.dmp");
    }
    return count;
  };
  const auto check = [&] { return RunInSandbox(root_, {reporter, "--check"}).standard_output; };

  // Not asked yet: the dump is written and stays pending.
  auto run = RunInSandbox(root_, {demo, "--crash=segv"});
  EXPECT_EQ(run.term_signal, SIGSEGV);
  EXPECT_NE(run.standard_output.find("[zq_crash] upload consent not given yet: the dump stays pending"),
            std::string::npos) << run.standard_output;
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(regular_dumps(), 1u);
  EXPECT_NE(check().find("required, not given yet: dumps stay pending"), std::string::npos) << check();
  run = RunInSandbox(root_, {reporter, "/crashpad_upload"});
  EXPECT_NE(run.standard_output.find("[zq_crash] upload consent not given yet: pending dumps stay pending"),
            std::string::npos) << run.standard_output;
  EXPECT_TRUE(server.Requests().empty());

  // Given: kept in a private file; the next sweep sends the pending dump.
  ASSERT_EQ(RunInSandbox(root_, {demo, "--upload-consent=given"}).exit_code, 0);
  const fs::path consent = root_.path() / "config" / "ZqDemo" / "zq_upload_consent";
  ASSERT_TRUE(fs::exists(consent));
  EXPECT_EQ(fs::status(consent).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(check().find("required and given"), std::string::npos) << check();
  RunInSandbox(root_, {reporter, "/crashpad_upload"});
  EXPECT_EQ(server.Requests().size(), 1u);
  // A crash with the consent is sent at once.
  RunInSandbox(root_, {demo, "--crash=segv"});
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(regular_dumps(), 2u);

  // Withdrawn: a new crash stays pending, and the next sweep deletes it
  // (the uploaded ones stay, as the storage bound keeps them).
  ASSERT_EQ(RunInSandbox(root_, {demo, "--upload-consent=withdrawn"}).exit_code, 0);
  RunInSandbox(root_, {demo, "--crash=segv", "--attachment=" + root_.Child("dumps")});
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(regular_dumps(), 3u);
  EXPECT_NE(check().find("required and withdrawn"), std::string::npos) << check();
  run = RunInSandbox(root_, {reporter, "/crashpad_upload"});
  EXPECT_EQ(run.exit_code, 0) << run.term_signal << run.standard_error;
  EXPECT_NE(run.standard_output.find("[zq_crash] upload consent withdrawn: 1 pending report(s) deleted"),
            std::string::npos) << run.standard_output;
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(regular_dumps(), 2u);
  for (const auto& entry : fs::directory_iterator(dumps)) {
    EXPECT_FALSE(entry.path().string().ends_with("_attachments")) << entry.path();
  }
}

}  // namespace
}  // namespace zq
