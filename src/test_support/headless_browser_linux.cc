/*
 * Dumps one page's DOM by running Chromium as a child process and returning its standard output; a
 * bad exit code fails the test without stopping it, so the output comes back either way.
 */
#include "test_support/headless_browser_linux.h"

#include <gtest/gtest.h>

#include "test_support/child_process.h"

namespace zq::test {

std::string LoadInBrowser(const std::filesystem::path& profile, const std::string& url) {
  ChildProcessOptions options;
  options.program = kChromium;
  options.arguments = {options.program,    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                       "--user-data-dir=" + profile.string(), "--virtual-time-budget=2000", "--dump-dom", url};
  const auto result = RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  return result.standard_output;
}

}  // namespace zq::test
