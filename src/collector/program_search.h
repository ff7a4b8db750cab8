// Where the collector's tools find their helper programs.
#ifndef ZQ_COLLECTOR_PROGRAM_SEARCH_H_
#define ZQ_COLLECTOR_PROGRAM_SEARCH_H_

#include <string>

namespace zq::collector {

// The program |name| beside the running program, else the first in the
// absolute folders of PATH; empty if none is executable.
std::string FindProgramBesideOrOnPath(const std::string& name);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_PROGRAM_SEARCH_H_
