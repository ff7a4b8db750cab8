// The reporter's run: configuration, run mode, crash hand-off, crash steps
// and closing steps.
#ifndef ZQ_REPORTER_REPORTER_MAIN_H_
#define ZQ_REPORTER_REPORTER_MAIN_H_

#include <string>
#include <vector>

namespace zq {

// Runs the reporter on |arguments| (the split command line, UTF-8, argument
// 0 first). Returns 0: every step reports its own failures and the run goes
// on. "--check" as the one argument runs the deployment check instead and
// returns its exit code (1 when a crash would not be captured and kept).
int ReporterMain(const std::vector<std::string>& arguments);

}  // namespace zq

#endif  // ZQ_REPORTER_REPORTER_MAIN_H_
