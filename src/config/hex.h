// Hexadecimal text, two characters per byte, high nibble first.
#ifndef ZQ_CONFIG_HEX_H_
#define ZQ_CONFIG_HEX_H_

#include <optional>
#include <string>
#include <string_view>

namespace zq {

// The bytes of |text|, or nullopt when it is empty, of odd length, or holds
// any character outside 0-9, a-f and A-F (blanks and line breaks included).
std::optional<std::string> HexDecode(std::string_view text);

// Upper-case hexadecimal text of |bytes|.
std::string HexEncode(std::string_view bytes);

}  // namespace zq

#endif  // ZQ_CONFIG_HEX_H_
