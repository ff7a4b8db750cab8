// The bounded child with real programs (the shell): its limits hold whatever
// the child does with its outputs.
#include "collector/bounded_child.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace zq::collector {
namespace {

ChildResult RunShell(const std::string& script, const ChildLimits& limits) {
  return RunBoundedChild({"/bin/sh", "-c", script}, limits);
}

// The three scripts close standard output, both outputs, and neither. With both closed the read
// loop ends at once, so only the wait loop can enforce the limit.
TEST(BoundedChild, TimeOutHoldsAChildThatClosedItsOutputs) {
  ChildLimits limits;
  limits.timeout_ms = 500;
  limits.max_error_bytes = 64;
  for (const char* script : {"exec >&-; sleep 30", "exec >&- 2>&-; sleep 30", "sleep 30"}) {
    const ChildResult result = RunShell(script, limits);
    EXPECT_TRUE(result.timed_out) << script;
    EXPECT_EQ(result.signal, SIGKILL) << script;
    EXPECT_EQ(DescribeChildFailure(result, limits), "timed out after 0.5 s") << script;
  }
}

// The 200 warnings come to over 2 KB, so a 256-byte limit must cut from the front for the reason
// at the end to survive. The two newlines after it check that blank endings are skipped, and the
// escape byte passes through unchanged.
TEST(BoundedChild, KeepsTheEndOfStandardErrorOnlyWhenAsked) {
  const std::string script = "echo out; i=0; while [ $i -lt 200 ]; do echo warning $i >&2; i=$((i+1)); done; "
                             "printf 'refused: \\033[31mreason\\n\\n' >&2; exit 3";
  ChildLimits limits;
  limits.max_error_bytes = 256;
  const ChildResult kept = RunShell(script, limits);
  EXPECT_EQ(kept.exit_code, 3);
  EXPECT_EQ(kept.output, "out\n");
  EXPECT_LE(kept.error_output.size(), 256u);
  EXPECT_EQ(DescribeChildFailure(kept, limits), "exit code 3: refused: \033[31mreason");

  limits.max_error_bytes = 0;
  // Without a pipe for standard error, the description is the bare exit code.
  const ChildResult dropped = RunShell(script, limits);
  EXPECT_EQ(dropped.exit_code, 3);
  EXPECT_EQ(dropped.error_output, "");
  EXPECT_EQ(DescribeChildFailure(dropped, limits), "exit code 3");
}

}  // namespace
}  // namespace zq::collector
