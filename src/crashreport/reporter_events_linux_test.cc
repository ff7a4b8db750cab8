// The event step against a real HTTPS server on 127.0.0.1:443 for
// "localhost" (its authority trusted through SSL_CERT_FILE): the events for
// each age, the envelope made from the configuration, and a real crash of the
// demonstration application handled by the real reporter.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/encryptor.h"
#include "config/hex.h"
#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "crashreport/reporter_events.h"
#include "platform/system_info.h"
#include "test_support/child_process.h"
#include "test_support/debug_output_capture.h"
#include "test_support/loopback_http_server.h"
#include "test_support/loopback_https_server.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

class ReporterEventsHttps : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new test::ScopedTempDir;
    made_ = test::MakeTestCertificates(directory_->path(), "events", &certificates_, &error_);
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << error_;
    setenv("SSL_CERT_FILE", certificates_.authority.c_str(), 1);
    server_.emplace(certificates_);
    ASSERT_EQ(server_->error(), "");
    server_->SetResponse(200, R"({"e":0,"m":"ok"})");
  }
  void TearDown() override {
    server_.reset();
    unsetenv("SSL_CERT_FILE");
  }

  // The event names and parameter texts the server received, in order.
  std::vector<std::pair<std::string, std::string>> ReceivedEvents() {
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& record : server_->Requests()) {
      const auto body = nlohmann::json::parse(record.request.body, nullptr, false);
      if (!body.is_object() || !body["events"].is_array() || body["events"].size() != 1) {
        events.emplace_back("malformed", record.request.body);
        continue;
      }
      events.emplace_back(body["events"][0]["event"], body["events"][0]["params"]);
    }
    return events;
  }

  static CrashReporterConfig Config() {
    CrashReporterConfig config;
    config.wex_host = "localhost";
    config.app_id = 77;
    config.wex_app_id = 1234;
    config.app_channel = "beta";
    config.app_name = "ZqDemo";
    config.app_version = "9.8.7";
    config.guid = "G-1";
    config.device_id = "dev-config";
    config.user_id = "user-config";
    config.wex_device_id = "-1";
    config.wex_user_id = "wu-1";
    config.wex_user_unique_id = "wuu-1";
    return config;
  }

  static inline test::ScopedTempDir* directory_ = nullptr;
  static inline bool made_ = false;
  static inline std::string error_;
  static inline test::TestCertificates certificates_;
  std::optional<test::LoopbackHttpsServer> server_;
};

// The whole body of an event sent with Config(), its system values read here.
std::string ExpectedBody(const std::string& event, const std::string& escaped_params) {
  return R"({"events":[{"event":")" + event + R"(","params":")" + escaped_params + R"("}],)"
         R"("header":{"app_channel":"beta","app_id":"1234","app_name":"ZqDemo",)"
         R"("app_version":"9.8.7","custom":{"arch":"x86_64","guid":"G-1",)"
         R"("reporter_version":"1.0.0","system_arch":")" + platform::NativeArchitectureName() +
         R"("},"os_name":"linux","os_version":")" + platform::OsVersionText() + R"("},)"
         R"("user":{"device_id":18446744073709551615,"user_id":"wu-1","user_is_login":true,)"
         R"("user_unique_id":"wuu-1"}})";
}

TEST_F(ReporterEventsHttps, EventsForEachAge) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  const Events both = {{"zq_crash_reporter_crash", R"({"process_type":"renderer"})"},
                       {"pc_start_error", R"({"error_type":"crash"})"}};
  const Events crash_only = {both[0]};
  const struct {
    std::optional<std::int64_t> age;
    const Events* expected;
  } cases[] = {
      {29999999, &both},
      {30000000, &crash_only},
      {std::nullopt, &crash_only},
      {-1, &both},
      {0, &both},
      {std::numeric_limits<std::int64_t>::max(), &crash_only},
  };
  for (const auto& entry : cases) {
    server_.emplace(certificates_);
    ASSERT_EQ(server_->error(), "");
    CrashContext context;
    context.process_type = "renderer";
    context.process_age = entry.age;
    test::DebugOutputCapture capture;
    SendReporterEvents(Config(), context);
    EXPECT_EQ(capture.Finish(), std::vector<std::string>{"wex host: localhost"});
    EXPECT_EQ(ReceivedEvents(), *entry.expected) << entry.age.value_or(-42);
  }
}

TEST_F(ReporterEventsHttps, BodiesCarryTheConfiguredSections) {
  CrashContext context;  // the main process: empty process type
  context.process_age = 5;
  SendReporterEvents(Config(), context);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request.body,
            ExpectedBody("zq_crash_reporter_crash", R"({\"process_type\":\"\"})"));
  EXPECT_EQ(requests[1].request.body, ExpectedBody("pc_start_error", R"({\"error_type\":\"crash\"})"));
}

TEST_F(ReporterEventsHttps, RefusedCrashEventStillSendsTheStartError) {
  server_->SetResponse(200, R"({"e":3})");
  CrashContext context;
  context.process_age = 10;
  test::DebugOutputCapture capture;
  SendReporterEvents(Config(), context);
  // One message for the crash event; the start-error event fails silently.
  EXPECT_EQ(capture.Finish(),
            (std::vector<std::string>{"wex host: localhost", "fail to report event to wex"}));
  EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(ReporterEventsHttps, UntrustedServerGivesTheMessage) {
  test::TestCertificates untrusted;
  std::string error;
  ASSERT_TRUE(test::MakeTestCertificates(directory_->path(), "untrusted", &untrusted, &error)) << error;
  server_.emplace(untrusted);
  ASSERT_EQ(server_->error(), "");
  CrashContext context;
  test::DebugOutputCapture capture;
  SendReporterEvents(Config(), context);
  EXPECT_EQ(capture.Finish(),
            (std::vector<std::string>{"wex host: localhost", "fail to report event to wex"}));
  EXPECT_TRUE(server_->Requests().empty());
}

// The configuration file of a run, in XDG_CONFIG_HOME, with the monitoring
// library posting to |monitoring_url|.
void WriteConfig(const test::ScopedTempDir& root, const std::string& monitoring_url) {
  const nlohmann::json config = {
      {"zq_crash_reporter",
       {{"app_name", "ZqDemo"},
        {"app_id", 77},
        {"app_version", "9.8.7"},
        {"app_channel", "beta"},
        {"dump_dir", root.Child("monitor")},
        {"host", monitoring_url},
        {"guid", "G-1"},
        {"wex_host", "localhost"},
        {"wex_app_id", 1234},
        {"wex_device_id", "-1"},
        {"wex_user_id", "wu-1"},
        {"wex_user_unique_id", "wuu-1"}}}};
  std::string ciphertext;
  ASSERT_TRUE(EncryptConfig(config.dump(), &ciphertext));
  test::WriteFileOrFail(root.path() / "config" / "zq_crash_reporter_config.dat", HexEncode(ciphertext));
  fs::create_directories(root.path() / "config" / "ZqDemo");  // the crash log's folder
}

TEST_F(ReporterEventsHttps, CrashOfTheDemoSendsBothEvents) {
  test::ScopedTempDir root;
  test::LoopbackHttpServer monitoring;
  ASSERT_TRUE(monitoring.listening());
  WriteConfig(root, monitoring.url());
  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_demo");
  options.arguments = {options.program, "--crash=segv", "--handoff=block", "--type=renderer"};
  options.environment = {{"TMPDIR", root.Utf8()},
                         {"HOME", root.Utf8()},
                         {"XDG_CONFIG_HOME", root.Child("config")},
                         {"SSL_CERT_FILE", certificates_.authority.string()}};
  const auto result = test::RunChildProcess(options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.term_signal, SIGSEGV);
  // The demo crashes right after its start: both events.
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u) << result.standard_output;
  EXPECT_EQ(requests[0].request.body,
            ExpectedBody("zq_crash_reporter_crash", R"({\"process_type\":\"renderer\"})"));
  EXPECT_EQ(requests[1].request.body, ExpectedBody("pc_start_error", R"({\"error_type\":\"crash\"})"));
  EXPECT_NE(result.standard_output.find("\nwex host: localhost\n"), std::string::npos)
      << result.standard_output;
  EXPECT_EQ(result.standard_output.find("fail to report event to wex"), std::string::npos);
}

TEST_F(ReporterEventsHttps, UnreadableHandoffSendsOnlyTheCrashEvent) {
  test::ScopedTempDir root;
  test::LoopbackHttpServer monitoring;
  ASSERT_TRUE(monitoring.listening());
  WriteConfig(root, monitoring.url());
  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_reporter");
  options.arguments = {options.program};
  options.environment = {{"TMPDIR", root.Utf8()},
                         {"HOME", root.Utf8()},
                         {"XDG_CONFIG_HOME", root.Child("config")},
                         {"SSL_CERT_FILE", certificates_.authority.string()}};
  const auto result = test::RunChildProcess(options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.standard_output.find("error: fail to map shared memory\n"), std::string::npos);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u) << result.standard_output;
  EXPECT_EQ(requests[0].request.body,
            ExpectedBody("zq_crash_reporter_crash", R"({\"process_type\":\"\"})"));
}

}  // namespace
}  // namespace zq
