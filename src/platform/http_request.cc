/*
 * Builds and parses the short pieces of text that an HTTP exchange needs: user agent, error
 * messages, chunk frames, version numbers and status lines. The functions do no network work and
 * share no state, so they can be called in any order. The parsers return nullopt for text they
 * refuse, while the formatters return a new string.
 */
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

std::string HttpResponseOverLimitMessage(std::string_view part, std::size_t limit) {
  return "HTTP response " + std::string(part) + " over " + std::to_string(limit) + " bytes";
}

std::string HttpRequestTotalTimeoutMessage(double seconds) {
  char text[96];
  std::snprintf(text, sizeof text, "HTTP request not done within its %g s", seconds);
  return text;
}

// "6.1.0-13-amd64" stores 6, 1 and 0, then stops at the '-', so the fourth number keeps its
// initial 0. A fifth number is ignored, and "7." gives 7.0.0.0.
std::optional<FileVersion> ParseVersionNumbers(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  FileVersion version{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < version.size(); ++part) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') break;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
      // Clamping after each digit keeps the next multiplication far inside 64 bits, however long
      // the digit run is.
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
  // Padded to eight digits, then stripped down to at least one: 32768 goes from "00008000" to
  // "8000", and 0 ends as "0", not as an empty size.
  std::snprintf(digits, sizeof digits, "%08zx", size);
  std::string_view text = digits;
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  return std::string(text) + "\r\n";
}

// Without a '#', find() gives npos and substr() keeps the whole URL. The result points into the
// caller's text, which must outlive it.
std::string_view UrlWithoutFragment(std::string_view url) {
  return url.substr(0, url.find('#'));
}

std::optional<int> ParseHttpStatusLine(std::string_view line) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Ten characters is the shortest valid line, "HTTP/2 200"; this check also keeps the reads at
  // index 6 and 7 below in range.
  if (!line.starts_with("HTTP/") || line.size() < 10 || !is_digit(line[5])) return std::nullopt;
  std::size_t at = 6;
  if (line[at] == '.') {
    if (!is_digit(line[at + 1])) return std::nullopt;
    at += 2;
  }
  // |at| is now just past the version: 8 for "HTTP/1.1 200", which needs 12 characters. "HTTP/11
  // 200" fails here, as index 6 holds a '1' and not a space.
  if (line.size() < at + 4 || line[at] != ' ') return std::nullopt;
  const std::string_view code = line.substr(at + 1, 3);
  if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return std::nullopt;
  // Refuses a fourth digit or a reason that touches the code, as in "2000 OK" and "200OK".
  if (line.size() > at + 4 && line[at + 4] != ' ') return std::nullopt;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace zq::platform
