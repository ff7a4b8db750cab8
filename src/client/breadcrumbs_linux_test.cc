// Recording a breadcrumb makes no system call: a small program that records
// a thousand is traced with strace, and nothing is called between its marks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::client {
namespace {

TEST(BreadcrumbsTrace, NoSystemCallBetweenTheMarks) {
  test::ChildProcessOptions which;
  which.program = "/bin/sh";
  which.arguments = {"/bin/sh", "-c", "command -v strace"};
  const auto found = test::RunChildProcess(which);
  if (found.exit_code != 0) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  test::ScopedTempDir dir;
  const std::string trace = dir.Child("trace.txt");
  test::ChildProcessOptions options;
  options.program = found.standard_output.substr(0, found.standard_output.find('\n'));
  options.arguments = {options.program, "-f", "-qq", "-o", trace, test::ProgramPath("breadcrumb_strace_probe")};
  // LeakSanitizer cannot work in a traced process (a sanitizer build).
  options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const auto result = test::RunChildProcess(options);
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  std::ifstream in(trace);
  std::vector<std::string> between;
  int marks = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("close(-1)") != std::string::npos) {
      ++marks;
    } else if (marks == 1) {
      between.push_back(line);
    }
  }
  EXPECT_EQ(marks, 2);
  EXPECT_TRUE(between.empty()) << between.front();
}

}  // namespace
}  // namespace zq::client
