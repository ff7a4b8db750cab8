// What a report carries beyond its dump, from a real crash of the demo to the
// real collector on loopback: the breadcrumbs as the report page's timeline
// (loaded in headless Chromium) and in its JSON twin.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

constexpr char kChromium[] = "/usr/bin/chromium";
const std::string kHostile = "<img src=x onerror=\"document.title='owned'\">";

class ReportExtras : public ::testing::Test {
 protected:
  void SetUp() override {
    collector_ = std::make_unique<test::CollectorProcess>(
        std::vector<std::string>{"--port=0", "--storage=" + root_.Child("storage")});
    ASSERT_GT(collector_->Port(), 0) << collector_->first_line();
    url_ = "http://127.0.0.1:" + std::to_string(collector_->Port());
  }

  // Writes the configuration (the collector as the crash server, |extra|
  // settings merged in).
  void Configure(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json settings = {{"app_name", "ZqDemo"},
                               {"crash_dump_dir", root_.Child("dumps")},
                               {"crashpad_server_url", url_ + "/submit"}};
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

  std::string Get(const std::string& path) {
    test::ChildProcessOptions options;
    options.program = "/usr/bin/curl";
    options.arguments = {options.program, "-sS", "--fail", url_ + path};
    return test::RunChildProcess(options).standard_output;
  }

  // The DOM of the collector's page at |path| once Chromium has loaded it.
  std::string LoadInBrowser(const std::string& path) {
    test::ChildProcessOptions options;
    options.program = kChromium;
    options.arguments = {options.program, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--user-data-dir=" + root_.Child("browser"), "--virtual-time-budget=2000", "--dump-dom",
                         url_ + path};
    const auto result = test::RunChildProcess(options);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
    return result.standard_output;
  }

  test::ScopedTempDir root_;
  std::unique_ptr<test::CollectorProcess> collector_;
  std::string url_;
};

TEST_F(ReportExtras, BreadcrumbsAreTheReportPagesTimeline) {
  ASSERT_TRUE(fs::exists(kChromium)) << "no " << kChromium << ": run scripts/setup";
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

}  // namespace
}  // namespace zq
