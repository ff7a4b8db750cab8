/*
 * Makes the certificates once per suite and a new HTTPS server for each test, and builds the JSON
 * body that the events step is expected to send. SetUpTestSuite just stores its result; SetUp
 * asserts it, so a failure shows up in the tests themselves.
 */
#include "test_support/events_https_fixture_linux.h"

#include <stdlib.h>

#include "platform/system_info.h"

namespace zq::test {

void EventsHttpsTest::SetUpTestSuite() {
  directory_ = new ScopedTempDir;
  made_ = MakeTestCertificates(directory_->path(), "events", &certificates_, &error_);
}

void EventsHttpsTest::TearDownTestSuite() {
  delete directory_;
  directory_ = nullptr;
}

void EventsHttpsTest::SetUp() {
  ASSERT_TRUE(made_) << error_;
  setenv("SSL_CERT_FILE", certificates_.authority.c_str(), 1);
  server_.emplace(certificates_);
  ASSERT_EQ(server_->error(), "");
  server_->SetResponse(200, R"({"e":0,"m":"ok"})");
}

void EventsHttpsTest::TearDown() {
  server_.reset();
  unsetenv("SSL_CERT_FILE");
}

// The parameters are pasted unchanged into a JSON string, so the caller escapes their quotes
// beforehand.
std::string ExpectedEventBody(const std::string& event, const std::string& escaped_params) {
  return R"({"events":[{"event":")" + event + R"(","params":")" + escaped_params + R"("}],)"
         R"("header":{"app_channel":"beta","app_id":"1234","app_name":"ZqDemo",)"
         R"("app_version":"9.8.7","custom":{"arch":"x86_64","guid":"G-1",)"
         R"("reporter_version":"1.0.0","system_arch":")" + platform::NativeArchitectureName() +
         R"("},"os_name":"linux","os_version":")" + platform::OsVersionText() + R"("},)"
         R"("user":{"device_id":18446744073709551615,"user_id":"wu-1","user_is_login":true,)"
         R"("user_unique_id":"wuu-1"}})";
}

}  // namespace zq::test
