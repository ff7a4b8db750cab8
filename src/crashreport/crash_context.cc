/*
 * Fills a crash record from environment variables and the crashed process, and converts crash
 * information between text and map. Every variable goes through ReadLimitedVariable, so a missing,
 * empty or over-long one gives the same empty string and nothing is ever truncated. The parser and
 * the formatter drop the same unusable entries, so formatting a parsed text gives it back cleaned
 * and in key order.
 */
#include "crashreport/crash_context.h"

#include <algorithm>
#include <limits>

#include "base/path_component.h"
#include "base/utf8.h"
#include "crashreport/crashed_process.h"
#include "log/logging.h"
#include "platform/environment.h"

namespace zq {

std::string ReadLimitedVariable(const char* name, std::size_t limit) {
  const auto value = platform::GetEnvironmentValue(name);
  if (!value) return {};
  std::string text = SanitizeUtf8(*value);
  // Measured after the repair of invalid UTF-8, so the limit holds for the text that is returned.
  const std::size_t length = Utf16Length(text);
  return length >= 1 && length <= limit ? text : std::string();
}

std::int32_t ParseDecimalPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // One more than the largest 32-bit value, 2147483648, which is the magnitude of the smallest
  // negative one.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max() + std::int64_t{1};
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Clamping at each digit keeps the product far inside 64 bits however long the number is:
    // "99999999999" stops at 2147483648, and the return below makes that 2147483647.
    value = std::min(kLimit, value * 10 + (text[i] - '0'));
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(std::min(value, kLimit - 1));
}

std::string ReadApplicationName() {
  return CleanPathComponent(ReadLimitedVariable(kAppNameVariable, kIdentityVariableLimit));
}

void LoadCrashContext(NativeHandleValue process, CrashContext* context) {
  const std::string app_id = ReadLimitedVariable(kAppIdVariable, kIdentityVariableLimit);
  // Without a usable variable the id keeps the value the caller left in |context|.
  if (!app_id.empty()) context->app_id = ParseDecimalPrefix(app_id);
  context->app_name = ReadApplicationName();
  context->app_version = ReadLimitedVariable(kAppVersionVariable, kIdentityVariableLimit);
  context->device_id = ReadLimitedVariable(kDeviceIdVariable, kIdentityVariableLimit);
  context->user_id = ReadLimitedVariable(kUserIdVariable, kIdentityVariableLimit);
  context->crash_info = ReadLimitedVariable(kCrashInfoVariable, kCrashInfoVariableLimit);
  PrintMessage("[zq_crash] crash info: %s ", context->crash_info.c_str());
  context->executable_name = QueryExecutableName(process);
  context->executable_path = QueryExecutablePath(process);
  context->process_age = QueryProcessAge(process);
}

std::map<std::string, std::string> ParseCrashInfo(std::string_view text) {
  std::map<std::string, std::string> map;
  while (!text.empty()) {
    const auto hash = text.find('#');
    const std::string_view piece = text.substr(0, hash);
    // After the last "#", or when there is none, the rest is empty and the loop ends, so "k:v" and
    // "k:v#" parse alike.
    text = hash == std::string_view::npos ? std::string_view() : text.substr(hash + 1);
    const auto colon = piece.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == piece.size()) continue;
    // emplace leaves an existing key alone, which is what lets the first occurrence win.
    map.emplace(std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1)));
  }
  return map;
}

std::string FormatCrashInfo(const std::map<std::string, std::string>& map) {
  std::string text;
  for (const auto& [key, value] : map) {
    if (key.empty() || value.empty()) continue;
    text.append(key).append(":").append(value).append("#");
  }
  return text;
}

}  // namespace zq
