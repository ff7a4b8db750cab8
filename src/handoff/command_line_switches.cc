/*
 * Searches an argument vector for one named switch and returns its value. Each argument loses its
 * prefix, is split at its first '=' and has its name compared by NamesMatch; the value kept is
 * tested for ASCII once the scan has ended.
 */
#include "handoff/command_line_switches.h"

#include "platform/command_line.h"
#include "platform/platform_native.h"

namespace zq {
namespace {

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool NamesMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Windows switch names are case-insensitive; elsewhere exact.
  const bool fold = kPathSeparator == '\\';
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold ? ToLowerAscii(a[i]) != ToLowerAscii(b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c > 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string GetSwitchValueASCII(const std::vector<std::string>& arguments,
                                std::string_view name) {
  std::string value;
  for (size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--") break;
    // The first prefix that fits decides, since the loop breaks even when the name differs. "--"
    // must therefore be tried before "-", or "--a=1" would yield the name "-a".
    for (std::string_view prefix : platform::SwitchPrefixes()) {
      if (!argument.starts_with(prefix)) continue;
      std::string_view body = argument.substr(prefix.size());
      const auto equals = body.find('=');
      const std::string_view switch_name = body.substr(0, equals);
      if (!switch_name.empty() && NamesMatch(switch_name, name)) {
        value = equals == std::string_view::npos ? std::string() : std::string(body.substr(equals + 1));
      }
      break;
    }
  }
  // Only the last value is tested: a non-ASCII one gives an empty result even after an earlier
  // ASCII one.
  return IsAscii(value) ? value : std::string();
}

}  // namespace zq
