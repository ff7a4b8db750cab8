// The collector's run: its options, its stores, the triage and symbol
// fetch, and the server until SIGINT or SIGTERM, which a thread of its own
// takes (sigwait) to stop the server while the calling thread serves.
#ifndef ZQ_COLLECTOR_COLLECTOR_MAIN_H_
#define ZQ_COLLECTOR_COLLECTOR_MAIN_H_

#include <string>
#include <vector>

namespace zq::collector {

// Runs zq_crash_collector on |command_line| (the split command line,
// argument 0 first). Returns its exit code: 0 after a stop by signal (or for
// --help and --version), 2 for bad options or no stack walker, 1 when the
// storage, the symbols, the address or the server failed.
int CollectorMain(const std::vector<std::string>& command_line);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_COLLECTOR_MAIN_H_
