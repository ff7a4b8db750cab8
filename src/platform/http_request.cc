#include "platform/http_request.h"

#include <cstdio>

namespace zq::platform {

std::string FormatUserAgent(const std::optional<FileVersion>& http_library,
                            const std::optional<FileVersion>& system, bool wow64) {
  char text[96];
  std::snprintf(text, sizeof text, "%s/%s WinHTTP", "Crashpad", "0.8.0");
  std::string agent = text;
  if (http_library) {
    const FileVersion& v = *http_library;
    std::snprintf(text, sizeof text, "/%lu.%lu.%lu.%lu", static_cast<unsigned long>(v[0]),
                  static_cast<unsigned long>(v[1]), static_cast<unsigned long>(v[2]),
                  static_cast<unsigned long>(v[3]));
    agent += text;
  }
  if (system) {
    const FileVersion& v = *system;
    std::snprintf(text, sizeof text, " Windows_NT/%lu.%lu.%lu.%lu (", static_cast<unsigned long>(v[0]),
                  static_cast<unsigned long>(v[1]), static_cast<unsigned long>(v[2]),
                  static_cast<unsigned long>(v[3]));
    agent += text;
    agent += "x64";
    if (wow64) agent += "; WoW64";
    agent += ")";
  }
  return agent;
}

std::optional<FileVersion> ParseVersionNumbers(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  FileVersion version{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < version.size(); ++part) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') break;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
      if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    version[part] = static_cast<std::uint32_t>(value);
    if (at >= text.size() || text[at] != '.') break;
    ++at;
  }
  return version;
}

std::string ChunkHeader(std::size_t size) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%08zx", size);
  std::string_view text = digits;
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  return std::string(text) + "\r\n";
}

std::string_view UrlWithoutFragment(std::string_view url) {
  return url.substr(0, url.find('#'));
}

}  // namespace zq::platform
