/*
 * Checks the exact text of the log line prefix, and that the severity decides both whether a line
 * is written and whether its message is evaluated.
 */
#include "log/logging.h"

#include <gtest/gtest.h>

#include <regex>

namespace zq {
namespace {

TEST(Logging, LinePrefixHasTheFixedFormat) {
  // Month 3 and day 7 become 0307, 9:05:02 becomes 090502, and 45 milliseconds become 045. The
  // backslashes check that a Windows path is cut on any platform.
  EXPECT_EQ(FormatLogLinePrefix(kLogSeverity_ERROR, "C:\\src\\crashreport\\crash_report.cc", 123,
                                3, 7, 9, 5, 2, 45),
            "[0307/090502.045:ERROR:crash_report.cc(123)] ");
  EXPECT_EQ(FormatLogLinePrefix(kLogSeverity_INFO, "src/config/config_util.cc", 9, 12, 31, 23,
                                59, 59, 999),
            "[1231/235959.999:INFO:config_util.cc(9)] ");
  EXPECT_EQ(FormatLogLinePrefix(kLogSeverity_WARNING, "plain.cc", 1, 1, 1, 0, 0, 0, 0),
            "[0101/000000.000:WARNING:plain.cc(1)] ");
}

TEST(Logging, OnlyErrorAndAboveProduceOutput) {
  EXPECT_FALSE(ShouldLog(kLogSeverity_INFO));
  EXPECT_FALSE(ShouldLog(kLogSeverity_WARNING));
  EXPECT_TRUE(ShouldLog(kLogSeverity_ERROR));

  // INFO and WARNING messages are not even formatted.
  int evaluations = 0;
  // The side effect shows whether the operands of << were evaluated at all.
  auto count = [&evaluations] { return ++evaluations; };
  ZQ_LOG(INFO) << "never " << count();
  ZQ_LOG(WARNING) << "never " << count();
  EXPECT_EQ(evaluations, 0);

  testing::internal::CaptureStderr();
  ZQ_LOG(ERROR) << "MiniDumpWriteDump failed: " << count();
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(evaluations, 1);
  // regex_match must cover the whole capture, so an extra line or a lost line end fails too. The
  // closing 1 is what count() returned.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}/\d{6}\.\d{3}:ERROR:logging_test\.cc\(\d+\)\] MiniDumpWriteDump failed: 1\n)")))
      << line;
}

}  // namespace
}  // namespace zq
