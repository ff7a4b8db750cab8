// Posts to a real HTTPS server on 127.0.0.1:443 for "localhost", whose
// certificate authority, made by the openssl command line, is trusted through
// SSL_CERT_FILE.
#include <stdlib.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "app_shell/data_reporter/ruk_reporter.h"
#include "test_support/loopback_http_server.h"
#include "test_support/loopback_https_server.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Two sets of certificates are made once and shared by the whole suite, while the environment
// variable is set and removed around each test. Only the authority of trusted_ is made known to
// the client, so a server that runs with other_ stands for an unknown issuer.
class RukReporterHttps : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new test::ScopedTempDir;
    std::string error;
    // The && stops at the first set that fails, so the message kept is the one that belongs to the
    // failure. The result is stored here and asserted in SetUp, where it fails each test with that
    // message.
    made_ = test::MakeTestCertificates(directory_->path(), "trusted", &trusted_, &error) &&
            test::MakeTestCertificates(directory_->path(), "other", &other_, &error);
    error_ = error;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << error_;
    setenv("SSL_CERT_FILE", trusted_.authority.c_str(), 1);
  }
  // The environment belongs to the whole process, so the variable must not outlive the test that
  // needed it.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static void Fill(RukReporter* reporter) {
    reporter->SetHeader("beta", "77", "ZqDemo", "9.8.7");
    reporter->SetCustom("G-1");
    reporter->SetUser(12345, "u-1", "uu-1");
  }

  static inline test::ScopedTempDir* directory_ = nullptr;
  static inline bool made_ = false;
  static inline std::string error_;
  static inline test::TestCertificates trusted_;
  static inline test::TestCertificates other_;
};

TEST_F(RukReporterHttps, Post_SendsTheEnvelopeOverTls12) {
  test::LoopbackHttpsServer server(trusted_);
  ASSERT_EQ(server.error(), "");
  server.SetResponse(200, R"({"e":0})");
  RukReporter reporter("localhost");
  Fill(&reporter);
  ASSERT_TRUE(reporter.ReportEvent("pc_start_error", {{"error_type", "crash"}}))
      << reporter.last_error();
  EXPECT_EQ(reporter.last_error(), "");
  ASSERT_TRUE(reporter.PostEvent("second", "{}"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.tls_version, "TLSv1.2");
  EXPECT_EQ(first.head.substr(0, first.head.find("\r\n")), "POST /v1/json HTTP/1.1");
  EXPECT_NE(first.head.find("\r\nContent-Type:application/json\r\n"), std::string::npos) << first.head;
  EXPECT_EQ(first.request.headers.at("user-agent"), "WinHTTP/1.0");
  EXPECT_EQ(first.request.headers.at("host"), "localhost");
  // libcurl adds an Accept header of its own unless told not to, so the count of 0 shows that it
  // was suppressed.
  EXPECT_EQ(first.request.headers.count("accept"), 0u);
  // The expected body can be built after the post because posting leaves the sections as they
  // were.
  EXPECT_EQ(first.request.body,
            reporter.EnvelopeText("pc_start_error", R"({"error_type":"crash"})"));
  // The parameters travel as an escaped JSON string, not as a nested object.
  EXPECT_NE(first.request.body.find(R"("params":"{\"error_type\":\"crash\"}")"), std::string::npos);
  // The second post carries the same sections.
  EXPECT_EQ(requests[1].request.body, reporter.EnvelopeText("second", "{}"));
  // Keys come out sorted, so "events" stands first and the text from "header" on holds just the
  // header and user sections, which must match between the two posts.
  const auto tail = [](const std::string& body) { return body.substr(body.find("\"header\"")); };
  EXPECT_EQ(tail(requests[0].request.body), tail(requests[1].request.body));
}

// Each row pairs a status with a text to show that the status does not count: {"e":0} passes with
// 500 and an empty text passes with 404. A blank after the colon is refused, since the character
// compared with '0' is then the blank.
TEST_F(RukReporterHttps, Post_VerdictFromTheResponseTextAlone) {
  test::LoopbackHttpsServer server(trusted_);
  ASSERT_EQ(server.error(), "");
  const struct {
    int status;
    const char* body;
    bool accepted;
  } cases[] = {
      {200, R"({"e":0})", true},
      {200, R"({"e":1,"m":"refused"})", false},
      {200, R"({"e": 0})", false},
      {500, R"({"e":0})", true},
      {500, R"({"e":1})", false},
      {404, "", true},
      {200, R"({"ok":true})", true},
      {200, R"({"e":0,"x":{"e":1}})", true},
      {200, R"(ab"e":)", true},
      {200, R"("e")", true},
  };
  for (const auto& entry : cases) {
    server.SetResponse(entry.status, entry.body);
    RukReporter reporter("localhost");
    Fill(&reporter);
    EXPECT_EQ(reporter.PostEvent("e", "{}"), entry.accepted) << entry.status << " " << entry.body;
    // A refusal leaves the whole response text as the error, an accepted post leaves none.
    EXPECT_EQ(reporter.last_error(), entry.accepted ? "" : entry.body);
  }
  // One request per row: nothing is sent twice after a refusal or an error status.
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST_F(RukReporterHttps, Post_UntrustedCertificateFailsTheSendStep) {
  test::LoopbackHttpsServer server(other_);
  ASSERT_EQ(server.error(), "");
  RukReporter reporter("localhost");
  Fill(&reporter);
  EXPECT_FALSE(reporter.PostEvent("e", "{}"));
  EXPECT_EQ(reporter.last_error(), "WinHttpSendRequest error: 60");  // CURLE_PEER_FAILED_VERIFICATION
  // The handshake ends before any HTTP data is sent, so the server has no request to record.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RukReporterHttps, Post_ServerWithoutTls12FailsTheSendStep) {
  test::LoopbackHttpsServer server(trusted_, /*tls13_only=*/true);
  ASSERT_EQ(server.error(), "");
  RukReporter reporter("localhost");
  Fill(&reporter);
  EXPECT_FALSE(reporter.PostEvent("e", "{}"));
  // Only the step's prefix is compared; the code after it is left open.
  EXPECT_EQ(reporter.last_error().rfind("WinHttpSendRequest error: ", 0), 0u) << reporter.last_error();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RukReporterHttps, Post_NoAnswerFailsTheReceiveStep) {
  test::LoopbackHttpsServer server(trusted_);
  ASSERT_EQ(server.error(), "");
  server.SetResponse(0, "");
  RukReporter reporter("localhost");
  Fill(&reporter);
  EXPECT_FALSE(reporter.PostEvent("e", "{}"));
  EXPECT_EQ(reporter.last_error(), "WinHttpReceiveResponse error: 52 ");  // CURLE_GOT_NOTHING
  // The request did arrive, which separates this failure from those of the send step, where the
  // server records none.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// No server is started: a host with a path and a query in it is turned down before any connection
// is tried.
TEST_F(RukReporterHttps, Post_HostThatIsNotAPlainNameFailsTheConnectStep) {
  RukReporter reporter("localhost/v1/json?x=");
  EXPECT_FALSE(reporter.PostEvent("e", "{}"));
  EXPECT_EQ(reporter.last_error(), "WinHttpConnect error: 3 ");  // CURLE_URL_MALFORMAT
}

// The proxy comes from the usual variables: a proxy that refuses the tunnel
// fails the post; "no_proxy" lets it go straight to the server.
TEST_F(RukReporterHttps, Post_ProxyFromTheEnvironment) {
  test::LoopbackHttpsServer server(trusted_);
  ASSERT_EQ(server.error(), "");
  server.SetResponse(200, R"({"e":0})");
  test::LoopbackHttpServer proxy(403);
  ASSERT_TRUE(proxy.listening());
  setenv("https_proxy", proxy.url().c_str(), 1);
  RukReporter reporter("localhost");
  Fill(&reporter);
  EXPECT_FALSE(reporter.PostEvent("e", "{}"));
  // Kept in a copy because the next post clears last_error().
  const std::string refused = reporter.last_error();
  setenv("no_proxy", "localhost", 1);
  EXPECT_TRUE(reporter.PostEvent("e", "{}")) << reporter.last_error();
  // Both variables go before the ASSERT below, which returns from the test when it fails and would
  // leave them set for later tests.
  unsetenv("https_proxy");
  unsetenv("no_proxy");
  EXPECT_NE(refused, "");
  const auto tunnels = proxy.Requests();
  // A single tunnel request means that the second post went round the proxy; the server's single
  // request below is that second post.
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, "localhost:443");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The system values, read here independently of the reporter.
TEST(RukReporterSystemValues, LinuxValues) {
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  int major = 0, minor = 0, build = 0;
  // Reading stops at the first character that does not fit, so "5.15.0-91-generic" gives 5, 15 and
  // 0, and a part that is absent stays 0.
  std::sscanf(names.release, "%d.%d.%d", &major, &minor, &build);
  RukReporter reporter("h");
  reporter.SetHeader("", "", "", "");
  reporter.SetCustom("");
  EXPECT_EQ(reporter.header()["os_name"], "linux");
  EXPECT_EQ(reporter.header()["os_version"],
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build));
  EXPECT_EQ(reporter.custom()["arch"], "x86_64");
  EXPECT_EQ(reporter.custom()["reporter_version"], "1.0.0");
  // "arch" is a constant, but "system_arch" follows the machine, so its value is checked only
  // where uname names x86_64.
  if (std::string(names.machine) == "x86_64") {
    EXPECT_EQ(reporter.custom()["system_arch"], "x86_64");
  }
}

}  // namespace
}  // namespace zq
