/*
 * Runs GetSwitchValueASCII over a table of argument vectors, one behaviour per row, with
 * expectations that change with the platform where the prefix and case rules do.
 */
#include "handoff/command_line_switches.h"

#include <gtest/gtest.h>

#include "platform/platform_native.h"

namespace zq {
namespace {

TEST(CommandLineSwitches, FindsTheSwitchValue) {
  // NamesMatch chooses case folding by this same test of the path separator, so the mixed-case row
  // follows the code's own condition.
  const bool windows = kPathSeparator == '\\';
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{"prog", "--zq-crash-reporter=1f"}, "1f"},
      {{"prog", "-zq-crash-reporter=2a"}, "2a"},
      {{"prog", "/zq-crash-reporter=3b"}, windows ? "3b" : ""},
      {{"prog", "--ZQ-Crash-Reporter=4c"}, windows ? "4c" : ""},
      {{"prog", "--zq-crash-reporter=1", "--zq-crash-reporter=2"}, "2"},  // the last wins
      {{"prog", "--", "--zq-crash-reporter=5"}, ""},                      // after "--": not a switch
      {{"prog", "--zq-crash-reporter"}, ""},
      {{"prog", "--zq-crash-reporter=a=b"}, "a=b"},
      {{"prog", "--zq-crash-reporter=\xC3\xA9"}, ""},                     // not ASCII
      {{"--zq-crash-reporter=6"}, ""},                                    // argument 0 is the program
      {{"prog", "--zq-crash-reporterX=7"}, ""},
      {{"prog", "zq-crash-reporter=8"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The first argument after the program labels a failure; the size check keeps rows with fewer
    // than two arguments from being indexed past their end.
    EXPECT_EQ(GetSwitchValueASCII(c.arguments, "zq-crash-reporter"), c.expected)
        << (c.arguments.size() > 1 ? c.arguments[1] : "(none)");
  }
}

}  // namespace
}  // namespace zq
