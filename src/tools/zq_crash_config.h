// zq_crash_config: writes, reads and explains the reporter's encrypted
// configuration file.
#ifndef ZQ_TOOLS_ZQ_CRASH_CONFIG_H_
#define ZQ_TOOLS_ZQ_CRASH_CONFIG_H_

#include <ostream>
#include <string>
#include <vector>

namespace zq {

// Exit codes of the tool.
inline constexpr int kToolOk = 0;
inline constexpr int kToolFailed = 1;  // bad input or an unreadable file
inline constexpr int kToolUsage = 2;   // bad command line

// Runs the tool on |arguments| (argument 0 is the program), writing results
// to |out| and messages to |err|. Returns one of the exit codes above.
int ConfigToolMain(const std::vector<std::string>& arguments, std::ostream& out,
                   std::ostream& err);

}  // namespace zq

#endif  // ZQ_TOOLS_ZQ_CRASH_CONFIG_H_
