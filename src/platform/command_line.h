// The process's own command line.
#ifndef ZQ_PLATFORM_COMMAND_LINE_H_
#define ZQ_PLATFORM_COMMAND_LINE_H_

#include <span>
#include <string_view>

namespace zq::platform {

// The prefixes that introduce a switch ("--name=value"): "--" and "-"
// everywhere, and "/" on Windows too. Longest first.
std::span<const std::string_view> SwitchPrefixes();

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_COMMAND_LINE_H_
