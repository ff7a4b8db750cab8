/*
 * Looks a variable up with getenv; one set to nothing gives an empty string, not nullopt.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace zq::platform {

std::optional<std::string> GetEnvironmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace zq::platform
