// The reporter's run: configuration, run mode, crash hand-off, crash steps
// and closing steps.
#ifndef ZQ_REPORTER_REPORTER_MAIN_H_
#define ZQ_REPORTER_REPORTER_MAIN_H_

#include <string>
#include <vector>

namespace zq {

// Runs the reporter on |arguments| (the split command line, UTF-8, argument
// 0 first). Always returns 0: every step reports its own failures and the
// run goes on.
int ReporterMain(const std::vector<std::string>& arguments);

}  // namespace zq

#endif  // ZQ_REPORTER_REPORTER_MAIN_H_
