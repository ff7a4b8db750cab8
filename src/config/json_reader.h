// The lenient JSON reader of the configuration file (and of "md5.json").
#ifndef ZQ_CONFIG_JSON_READER_H_
#define ZQ_CONFIG_JSON_READER_H_

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zq {

// Nesting at which objects and lists are refused, counting the root as the
// first level: 199 levels parse, 200 do not.
inline constexpr int kJsonMaxDepth = 200;

// Parses |text| as JSON of the reader's dialect: standard JSON plus a leading
// UTF-8 byte-order mark, "//" and "/* */" comments wherever white space may
// stand, raw control characters inside strings, and the escapes "\v" and
// "\xHH" (exactly two hex digits, the code point of that value). Refused:
// trailing commas, invalid UTF-8 (anywhere, escapes included), nesting of
// kJsonMaxDepth levels or more, and anything but white space and comments
// after the root value. A number without fraction and exponent that fits in
// a signed 32-bit integer becomes an integer; every other number a double.
// Never recurses: input nested arbitrarily deep fails cleanly.
// Returns nullopt on failure, with a short reason in |error| when given.
std::optional<nlohmann::json> ParseLenientJson(std::string_view text,
                                               std::string* error = nullptr);

}  // namespace zq

#endif  // ZQ_CONFIG_JSON_READER_H_
