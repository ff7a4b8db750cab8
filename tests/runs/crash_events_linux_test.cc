// A real crash of the demonstration application handled by the real
// reporter: its events reach a real HTTPS server on 127.0.0.1:443 for
// "localhost" (its authority trusted through SSL_CERT_FILE).
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/events_https_fixture_linux.h"
#include "test_support/loopback_http_server.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// Checks which events the reporter posts, by running it against the HTTPS server of the inherited
// fixture and reading the recorded requests once the child has ended. WriteConfig points the event
// host at localhost and the monitoring library at a separate loopback server. One test goes
// through a crash of the demo and expects two events; the other starts the reporter directly,
// without a hand-off, and expects one.
class ReporterEventsHttps : public test::EventsHttpsTest {};

// The configuration file of a run, in XDG_CONFIG_HOME, with the monitoring
// library posting to |monitoring_url|.
void WriteConfig(const test::ScopedTempDir& root, const std::string& monitoring_url) {
  // Nested brace lists of pairs become JSON objects. The two application ids are stored as
  // numbers, while wex_device_id is the string -1.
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
  ASSERT_NO_FATAL_FAILURE(
      test::WriteEncryptedConfig(root.path() / "config" / "zq_crash_reporter_config.dat", config));
  fs::create_directories(root.path() / "config" / "ZqDemo");  // the crash log's folder
}

TEST_F(ReporterEventsHttps, CrashOfTheDemoSendsBothEvents) {
  test::ScopedTempDir root;
  // A server of its own keeps the monitoring traffic out of the request count checked below. It
  // must be listening before WriteConfig, which stores its address.
  test::LoopbackHttpServer monitoring;
  ASSERT_TRUE(monitoring.listening());
  WriteConfig(root, monitoring.url());
  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_demo");
  options.arguments = {options.program, "--crash=segv", "--handoff=block", "--type=renderer"};
  // The certificate authority is named in the child's environment alone, so the test process's own
  // trust settings stay as they are.
  options.environment = {{"TMPDIR", root.Utf8()},
                         {"HOME", root.Utf8()},
                         {"XDG_CONFIG_HOME", root.Child("config")},
                         {"SSL_CERT_FILE", certificates_.authority.string()}};
  const auto result = test::RunChildProcess(options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.term_signal, SIGSEGV);
  // The demo crashes right after its start: both events.
  const auto requests = server_->Requests();
  // Fatal, because the checks below index both requests.
  ASSERT_EQ(requests.size(), 2u) << result.standard_output;
  // The order counts: the crash event comes before the start error. The raw string keeps its
  // backslashes, since the parameters travel as JSON text escaped inside another JSON string;
  // renderer stems from the --type option.
  EXPECT_EQ(requests[0].request.body,
            test::ExpectedEventBody("zq_crash_reporter_crash", R"({\"process_type\":\"renderer\"})"));
  EXPECT_EQ(requests[1].request.body, test::ExpectedEventBody("pc_start_error", R"({\"error_type\":\"crash\"})"));
  // The line breaks on both sides make sure that the host is printed as a whole line.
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
  // With no arguments beyond its own name the reporter has nothing to read the crash from, which
  // leads to the mapping error expected below.
  options.arguments = {options.program};
  options.environment = {{"TMPDIR", root.Utf8()},
                         {"HOME", root.Utf8()},
                         {"XDG_CONFIG_HOME", root.Child("config")},
                         {"SSL_CERT_FILE", certificates_.authority.string()}};
  const auto result = test::RunChildProcess(options);
  ASSERT_TRUE(result.started);
  // The reporter must end normally even though the hand-off failed.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.standard_output.find("error: fail to map shared memory\n"), std::string::npos);
  const auto requests = server_->Requests();
  // The start error event must be absent here.
  ASSERT_EQ(requests.size(), 1u) << result.standard_output;
  // No process type is known without a hand-off, but its key is still sent.
  EXPECT_EQ(requests[0].request.body,
            test::ExpectedEventBody("zq_crash_reporter_crash", R"({\"process_type\":\"\"})"));
}

}  // namespace
}  // namespace zq
