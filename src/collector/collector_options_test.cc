/*
 * Checks ParseCollectorOptions with a table of command lines: for accepted ones the parsed fields
 * are compared with expected values, for refused ones the error text is looked at. The retention
 * and tokens options have no column for their values in the table, so a separate call at the end
 * reads them.
 */
#include "collector/collector_options.h"

#include <gtest/gtest.h>

namespace zq::collector {
namespace {

TEST(CollectorOptions, ReadsEachFormAndRefusesBadValues) {
  // Refused cases give only the arguments and false; their other fields are never compared. The
  // defaulted columns let a case leave out the upload limit and the host name.
  const struct Case {
    std::vector<std::string> arguments;
    bool ok;
    std::string address;
    int port;
    std::string storage;
    int max_upload_mib = 512;
    std::string host_name;
  } cases[] = {
      {{}, true, "127.0.0.1", 8723, "zq_crash_reports"},
      {{"--address", "0.0.0.0", "--port", "0", "--storage", "/tmp/r"}, true, "0.0.0.0", 0, "/tmp/r"},
      {{"--address=::1", "--port=65535", "--storage=r s"}, true, "::1", 65535, "r s"},
      {{"--max-upload-mib", "1", "--host-name", "crash-box.test"}, true, "127.0.0.1", 8723,
       "zq_crash_reports", 1, "crash-box.test"},
      {{"--max-upload-mib=1048576", "--host-name=fe80::1"}, true, "127.0.0.1", 8723,
       "zq_crash_reports", 1048576, "fe80::1"},
      {{"--max-upload-mib", "0"}, false},
      {{"--max-upload-mib", "1048577"}, false},
      {{"--max-upload-mib", "5M"}, false},
      {{"--host-name", "a.test/x"}, false},
      {{"--host-name", "evil.test:80"}, false},
      {{"--host-name", "[fe80::1]"}, true, "127.0.0.1", 8723, "zq_crash_reports", 512, "[fe80::1]"},
      {{"--host-name="}, false},
      {{"--port", "-1"}, false},
      {{"--port", "80x"}, false},
      {{"--port="}, false},
      {{"--storage"}, false},
      {{"--verbose"}, false},
      {{"--keep-days", "0"}, false},
      {{"--keep-days=36501"}, false},
      {{"--max-storage-gib", "1.5"}, false},
      {{"--tokens"}, false},
      {{"extra"}, false},
  };
  for (const auto& c : cases) {
    // Names the arguments of a failing case, which the line number alone would not tell.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    CollectorOptions options;
    std::string error;
    ASSERT_EQ(ParseCollectorOptions(c.arguments, &options, &error), c.ok) << error;
    if (!c.ok) {
      // Every refusal has to name an option: even for "extra" the text holds --, from its pointer
      // to --help.
      EXPECT_NE(error.find("--"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(options.address, c.address);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.storage, c.storage);
    EXPECT_EQ(options.max_upload_mib, c.max_upload_mib);
    EXPECT_EQ(options.host_name, c.host_name);
  }
  CollectorOptions options;
  std::string error;
  ASSERT_TRUE(ParseCollectorOptions({"--keep-days", "30", "--max-storage-gib=2", "--tokens", "t"}, &options, &error));
  EXPECT_EQ(options.keep_days, 30);
  EXPECT_EQ(options.max_storage_gib, 2);
  EXPECT_EQ(options.tokens, "t");
}

}  // namespace
}  // namespace zq::collector
