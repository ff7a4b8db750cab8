/*
 * Lists switch prefixes; static storage keeps the returned span valid.
 */
#include "platform/command_line.h"

namespace zq::platform {

std::span<const std::string_view> SwitchPrefixes() {
  static constexpr std::string_view kPrefixes[] = {"--", "-", "/"};
  return kPrefixes;
}

}  // namespace zq::platform
