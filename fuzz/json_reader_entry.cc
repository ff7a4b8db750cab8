// The lenient JSON reader of the configuration file and of "md5.json".
#include <string>

#include <nlohmann/json.hpp>

#include "config/json_reader.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "fuzz/json_compare.h"

namespace zq::fuzz {

int JsonReaderFuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto value = ParseLenientJson(text, &error);
  ZQ_FUZZ_CHECK(value.has_value() == error.empty());
  if (value) {
    ZQ_FUZZ_CHECK(JsonDepth(*value) < kJsonMaxDepth);
    ZQ_FUZZ_CHECK(IntegersFitIn32Bits(*value));
    // Its strings are valid UTF-8: the strict writer takes them, and the
    // reader reads the writer's text back to the same value.
    std::string written;
    try {
      written = value->dump();
    } catch (const nlohmann::json::exception& e) {
      FuzzCheckFailed(__FILE__, __LINE__, std::string("the value cannot be written: ") + e.what());
    }
    const auto again = ParseLenientJson(written);
    ZQ_FUZZ_CHECK(again.has_value());
    ZQ_FUZZ_CHECK(JsonEqual(*value, *again));
  }
  // Standard JSON within the nesting limit reads as a strict parser reads it.
  // That parser takes a zero byte for the end of the text: such texts are
  // left out.
  if (text.find('\0') != std::string_view::npos) return 0;
  const nlohmann::json strict = nlohmann::json::parse(text, nullptr, false);
  if (!strict.is_discarded() && JsonDepth(strict) < kJsonMaxDepth) {
    ZQ_FUZZ_CHECK(value.has_value());
    ZQ_FUZZ_CHECK(JsonEqual(strict, *value));
  }
  return 0;
}

}  // namespace zq::fuzz
