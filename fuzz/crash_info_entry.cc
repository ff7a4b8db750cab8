// Crash information text (ParseCrashInfo, FormatCrashInfo) and the decimal
// application id (ParseDecimalPrefix), both handed over by the application.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "crashreport/crash_context.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"

namespace zq::fuzz {
namespace {

// atoi's reading with a saturated result, from the C library itself.
std::int32_t ReferenceDecimalPrefix(const std::string& text) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace

int CrashInfoFuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto map = ParseCrashInfo(text);
  for (const auto& [key, value] : map) {
    ZQ_FUZZ_CHECK(!key.empty() && !value.empty());
    ZQ_FUZZ_CHECK(key.find_first_of(":#") == std::string::npos);
    ZQ_FUZZ_CHECK(value.find('#') == std::string::npos);
    // Every pair stands in the text as one piece.
    ZQ_FUZZ_CHECK(text.find(key + ":" + value) != std::string::npos);
  }
  const std::string formatted = FormatCrashInfo(map);
  ZQ_FUZZ_CHECK(formatted.empty() == map.empty());
  ZQ_FUZZ_CHECK(formatted.empty() || formatted.back() == '#');
  ZQ_FUZZ_CHECK(formatted.size() <= text.size() + 1);
  // Parse(Format(Parse(x))) == Parse(x), and formatting is then a fixed point.
  const auto reparsed = ParseCrashInfo(formatted);
  ZQ_FUZZ_CHECK(reparsed == map);
  ZQ_FUZZ_CHECK(FormatCrashInfo(reparsed) == formatted);

  // The application id: leading white space, a sign, digits; saturated. The
  // C library stops at a zero byte, so the comparison does too.
  const std::string before_zero = text.substr(0, text.find('\0'));
  ZQ_FUZZ_CHECK(ParseDecimalPrefix(text) == ReferenceDecimalPrefix(before_zero));
  return 0;
}

}  // namespace zq::fuzz
