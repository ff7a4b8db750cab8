#include "collector/collector_options.h"

#include <gtest/gtest.h>

namespace zq::collector {
namespace {

TEST(CollectorOptions, ReadsEachFormAndRefusesBadValues) {
  const struct Case {
    std::vector<std::string> arguments;
    bool ok;
    std::string address;
    int port;
    std::string storage;
  } cases[] = {
      {{}, true, "127.0.0.1", 8723, "zq_crash_reports"},
      {{"--address", "0.0.0.0", "--port", "0", "--storage", "/tmp/r"}, true, "0.0.0.0", 0, "/tmp/r"},
      {{"--address=::1", "--port=65535", "--storage=r s"}, true, "::1", 65535, "r s"},
      {{"--port", "-1"}, false},
      {{"--port", "80x"}, false},
      {{"--port="}, false},
      {{"--storage"}, false},
      {{"--verbose"}, false},
      {{"extra"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    CollectorOptions options;
    std::string error;
    ASSERT_EQ(ParseCollectorOptions(c.arguments, &options, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("--"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(options.address, c.address);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.storage, c.storage);
  }
}

}  // namespace
}  // namespace zq::collector
