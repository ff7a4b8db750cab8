// The event step against a real HTTPS server on 127.0.0.1:443 for
// "localhost" (its authority trusted through SSL_CERT_FILE): the events for
// each age and the envelope made from the configuration.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "crashreport/reporter_events.h"
#include "test_support/debug_output_capture.h"
#include "test_support/events_https_fixture_linux.h"
#include "test_support/loopback_https_server.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Sends crash events to a local HTTPS server and compares what arrives with what the configuration
// and the crash context should give. Each test fills a CrashContext, calls SendReporterEvents with
// Config(), and then reads the server's request log. ReceivedEvents() reduces that log to pairs of
// name and parameters, while the body test compares the raw text. A test may replace server_ or
// change its response, but has to do so before sending. Where debug output is captured, the exact
// list of messages is part of the expected result.
class ReporterEventsHttps : public test::EventsHttpsTest {
 protected:
  // The event names and parameter texts the server received, in order.
  std::vector<std::pair<std::string, std::string>> ReceivedEvents() {
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& record : server_->Requests()) {
      const auto body = nlohmann::json::parse(record.request.body, nullptr, false);
      if (!body.is_object() || !body["events"].is_array() || body["events"].size() != 1) {
        // A request that does not hold exactly one event keeps its raw body in the list, so the
        // comparison fails and shows what arrived.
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
};

TEST_F(ReporterEventsHttps, EventsForEachAge) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  // Order counts in the comparison: the crash event goes first, the start error second.
  const Events both = {{"zq_crash_reporter_crash", R"({"process_type":"renderer"})"},
                       {"pc_start_error", R"({"error_type":"crash"})"}};
  const Events crash_only = {both[0]};
  // 29999999 is the last age that adds the start error and 30000000 the first that does not. An
  // unknown age leaves it out, while a negative one still adds it.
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
    // A new server for each case starts with an empty request log, so events of the case before
    // cannot be counted again.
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
  // The parameters are JSON text inside a JSON string, so their quotes arrive escaped in the raw
  // body; ReceivedEvents() sees them only after parsing.
  EXPECT_EQ(requests[0].request.body,
            test::ExpectedEventBody("zq_crash_reporter_crash", R"({\"process_type\":\"\"})"));
  EXPECT_EQ(requests[1].request.body, test::ExpectedEventBody("pc_start_error", R"({\"error_type\":\"crash\"})"));
}

TEST_F(ReporterEventsHttps, RefusedCrashEventStillSendsTheStartError) {
  // The HTTP status is still 200: the refusal stands in the body, so the sender must read the
  // answer to notice it.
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
  // The TLS handshake fails before a request is sent, so the log stays empty.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace zq
