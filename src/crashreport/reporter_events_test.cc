// The event step's decisions: the device id, the age window, and no event at
// all without a configured host.
#include "crashreport/reporter_events.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "test_support/debug_output_capture.h"

namespace zq {
namespace {

// Checks the choices behind the events without any server: how a device id text becomes a number,
// which ages add the start error, what is printed without a host or a reporter, and which
// configuration values land in which section. The reporter travels in a unique_ptr holder, which
// CreateEventReporter fills and the two report functions use.
TEST(ReporterEvents, DeviceIdAsThe32BitAtolReadsIt) {
  // The number is clamped to the signed 32-bit range and then sign-extended to 64 bits:
  // 99999999999 stops at 2147483647, and -1 becomes 2^64 - 1. Text after the digits is ignored,
  // and text without digits gives 0.
  const struct {
    const char* text;
    std::uint64_t id;
  } cases[] = {
      {"12345", 12345u},
      {"-1", 18446744073709551615u},
      {"99999999999", 2147483647u},
      {"-99999999999", 18446744071562067968u},  // 2^64 - 2^31
      {"abc", 0u},
      {"", 0u},
      {"42abc", 42u},
      {" \t+7", 7u},
      {"2147483647", 2147483647u},
      {"-2147483648", 18446744071562067968u},
  };
  for (const auto& entry : cases) EXPECT_EQ(EventDeviceId(entry.text), entry.id) << entry.text;
}

TEST(ReporterEvents, StartErrorAgeWindow) {
  // The upper limit is exclusive and there is no lower one, so even the smallest 64-bit value
  // counts; a missing age does not.
  EXPECT_TRUE(IsStartErrorAge(29999999));
  EXPECT_FALSE(IsStartErrorAge(30000000));
  EXPECT_FALSE(IsStartErrorAge(std::nullopt));
  EXPECT_TRUE(IsStartErrorAge(-5));
  EXPECT_TRUE(IsStartErrorAge(std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(IsStartErrorAge(std::numeric_limits<std::int64_t>::max()));
}

TEST(ReporterEvents, NoHostNoClientNoMessage) {
  CrashReporterConfig config;
  config.app_name = "ZqDemo";
  CrashContext context;
  context.process_age = 1;
  test::DebugOutputCapture capture;
  SendReporterEvents(config, context);
  EXPECT_TRUE(capture.Finish().empty());
}

TEST(ReporterEvents, EmptyHolderFailsWithTheMessage) {
  std::unique_ptr<RukReporter> holder;
  test::DebugOutputCapture capture;
  EXPECT_FALSE(ReportCrashEvent(&holder, "renderer"));
  EXPECT_FALSE(ReportStartErrorEvent(&holder));
  // Both calls fail, yet one message appears: the start error returns false silently.
  EXPECT_EQ(capture.Finish(), std::vector<std::string>{"fail to report event to wex"});
}

TEST(ReporterEvents, CreateFillsTheSectionsFromTheConfiguration) {
  CrashReporterConfig config;
  config.wex_host = "events.example";
  config.app_id = 5;  // never reaches the events
  config.app_channel = "beta";
  config.app_name = "ZqDemo";
  config.app_version = "1.2.3";
  config.guid = "G-9";
  config.wex_device_id = "-1";
  config.wex_user_unique_id = "uu";
  // The holder starts with another reporter, so the host check below also proves that it is
  // replaced.
  std::unique_ptr<RukReporter> holder = std::make_unique<RukReporter>("old");
  test::DebugOutputCapture capture;
  CreateEventReporter(config, &holder);
  EXPECT_EQ(capture.Finish(), std::vector<std::string>{"wex host: events.example"});
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->host(), u"events.example");
  // The id comes from wex_app_id, unset so far, and is sent as text; the 5 in app_id has no
  // effect.
  EXPECT_EQ(holder->header()["app_id"], "0");
  EXPECT_EQ(holder->header()["app_channel"], "beta");
  EXPECT_EQ(holder->custom()["guid"], "G-9");
  EXPECT_EQ(holder->user()["device_id"], 18446744073709551615u);
  EXPECT_EQ(holder->user()["user_is_login"], false);
  EXPECT_EQ(holder->user()["user_unique_id"], "uu");
  config.wex_app_id = -12;
  CreateEventReporter(config, &holder);
  EXPECT_EQ(holder->header()["app_id"], "-12");
}

}  // namespace
}  // namespace zq
