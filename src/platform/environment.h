// The reporter's own process environment.
#ifndef ZQ_PLATFORM_ENVIRONMENT_H_
#define ZQ_PLATFORM_ENVIRONMENT_H_

#include <optional>
#include <string>
#include <string_view>

namespace zq::platform {

// The value (UTF-8) of environment variable |name|, or nullopt when it is not
// set. Windows: GetEnvironmentVariableW, converted from UTF-16.
std::optional<std::string> GetEnvironmentValue(std::string_view name);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_ENVIRONMENT_H_
