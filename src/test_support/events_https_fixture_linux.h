// The analytics events' server of the tests (Linux): an HTTPS server on
// 127.0.0.1:443 for "localhost", its authority trusted through SSL_CERT_FILE,
// and the body that the events step sends for the tests' configuration.
#ifndef ZQ_TEST_SUPPORT_EVENTS_HTTPS_FIXTURE_LINUX_H_
#define ZQ_TEST_SUPPORT_EVENTS_HTTPS_FIXTURE_LINUX_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support/loopback_https_server.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::test {

// Certificates made once per suite; each test a fresh server that answers
// {"e":0,"m":"ok"}, trusted through SSL_CERT_FILE while the test runs.
class EventsHttpsTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static inline ScopedTempDir* directory_ = nullptr;
  static inline bool made_ = false;
  static inline std::string error_;
  static inline TestCertificates certificates_;
  std::optional<LoopbackHttpsServer> server_;
};

// The whole body of an event of the tests' configuration (application
// "ZqDemo" 9.8.7 on "beta", events application 1234, guid G-1, events user
// wu-1 / wuu-1, device -1), its system values read here.
std::string ExpectedEventBody(const std::string& event, const std::string& escaped_params);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_EVENTS_HTTPS_FIXTURE_LINUX_H_
