// Switch lookup in an argument vector, as the command-line parser of the
// platform kit does it.
#ifndef ZQ_HANDOFF_COMMAND_LINE_SWITCHES_H_
#define ZQ_HANDOFF_COMMAND_LINE_SWITCHES_H_

#include <string>
#include <string_view>
#include <vector>

namespace zq {

// The value of switch |name| ("--name=value", "-name=value", and on Windows
// "/name=value"; Windows compares names without regard to ASCII case) among
// |arguments| after argument 0, up to a lone "--". The last occurrence wins.
// Empty when absent, when written without a value, or when the value is not
// ASCII.
std::string GetSwitchValueASCII(const std::vector<std::string>& arguments,
                                std::string_view name);

}  // namespace zq

#endif  // ZQ_HANDOFF_COMMAND_LINE_SWITCHES_H_
