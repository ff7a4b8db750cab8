// The event envelope, the service's verdict and a post to a host where
// nothing listens (no HTTPS server needed; see ruk_reporter_linux_test.cc for
// the posts themselves).
#include "app_shell/data_reporter/ruk_reporter.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system_info.h"

namespace zq {
namespace {

TEST(RukReporter, Envelope_AllSectionsInByteOrder) {
  RukReporter reporter("events.example");
  reporter.SetUser(18446744073709551615u, "u-1", "uu-1");
  reporter.SetCustom("G-1");
  reporter.SetHeader("beta", "77", "Zq Ünï", "9.8.7");
  const std::string os_version = reporter.header()["os_version"];
  const std::string os_name = reporter.header()["os_name"];
  const std::string system_arch = reporter.custom()["system_arch"];
  EXPECT_EQ(reporter.EnvelopeText("pc_start_error", R"({"error_type":"crash"})"),
            R"({"events":[{"event":"pc_start_error","params":"{\"error_type\":\"crash\"}"}],)"
            R"("header":{"app_channel":"beta","app_id":"77","app_name":"Zq Ünï",)"
            R"("app_version":"9.8.7","custom":{"arch":"x86_64","guid":"G-1",)"
            R"("reporter_version":"1.0.0","system_arch":")" + system_arch + R"("},)"
            R"("os_name":")" + os_name + R"(","os_version":")" + os_version + R"("},)"
            R"("user":{"device_id":18446744073709551615,"user_id":"u-1","user_is_login":true,)"
            R"("user_unique_id":"uu-1"}})");
  // The envelope leaves the sections as they were.
  EXPECT_FALSE(reporter.header().contains("custom"));
  EXPECT_EQ(reporter.EnvelopeText("a", "{}"), reporter.EnvelopeText("a", "{}"));
}

TEST(RukReporter, Envelope_UnfilledSectionsAndEmptyUser) {
  RukReporter reporter("h");
  EXPECT_EQ(reporter.EnvelopeText("e", "{}"),
            R"({"events":[{"event":"e","params":"{}"}],"header":{"custom":null},"user":null})");
  reporter.SetUser(0, "", "");
  EXPECT_EQ(reporter.EnvelopeText("e", "x\"\n"),
            R"({"events":[{"event":"e","params":"x\"\n"}],"header":{"custom":null},)"
            R"("user":{"device_id":0,"user_id":"","user_is_login":false,"user_unique_id":""}})");
}

TEST(RukReporter, OsVersionTextWithServicePack) {
  EXPECT_EQ(platform::FormatOsVersion(10, 0, 19045, 0, 0), "10.0.19045");
  EXPECT_EQ(platform::FormatOsVersion(6, 1, 7601, 1, 0), "6.1.7601 SP1");
  EXPECT_EQ(platform::FormatOsVersion(5, 2, 3790, 2, 3), "5.2.3790 SP2.3");
  EXPECT_EQ(platform::FormatOsVersion(6, 1, 7600, 0, 5), "6.1.7600");
  EXPECT_EQ(platform::FormatOsVersion(-1, 2147483647, -2147483647 - 1, 65535, 65535),
            "-1.2147483647.-2147483648 SP65535.65535");
}

TEST(RukReporter, HostWidenedBytewise) {
  EXPECT_EQ(RukReporter("localhost").host(), u"localhost");
  EXPECT_EQ(RukReporter("\xc3\xa9").host(), std::u16string({0xc3, 0xa9}));
}

TEST(RukReporter, AcceptanceOfResponses) {
  const struct {
    const char* response;
    bool accepted;
  } cases[] = {
      {R"({"e":0})", true},
      {R"({"e":1})", false},
      {R"({"e": 0})", false},  // a blank after the colon
      {R"({"e":0,"d":{"e":1}})", true},  // the first occurrence only
      {R"({"d":{"e":1},"e":0})", false},
      {R"(xx"e":)", true},  // nothing after the sequence
      {R"("e":)", true},    // exactly the sequence
      {"\"e\"", true},      // three bytes
      {"", true},
      {R"({"error":1})", true},
      {R"({"e":"0"})", false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(IsEventAccepted(entry.response), entry.accepted) << entry.response;
  }
}

// Nothing listens on port 443 of the loopback interface: the post ends at the
// send step with the system's code.
TEST(RukReporter, Post_NothingListening) {
  RukReporter reporter("localhost");
  reporter.SetHeader("c", "1", "n", "v");
  EXPECT_FALSE(reporter.ReportEvent("zq_crash_reporter_crash", {{"process_type", ""}}));
  const std::string prefix = "WinHttpSendRequest error: ";
  ASSERT_EQ(reporter.last_error().substr(0, prefix.size()), prefix) << reporter.last_error();
  EXPECT_NE(reporter.last_error().substr(prefix.size()), "0");
  EXPECT_LE(reporter.last_error().size(), 127u);
  // A new post starts from an empty error and the sections are unchanged.
  EXPECT_EQ(reporter.header()["app_name"], "n");
}

}  // namespace
}  // namespace zq
