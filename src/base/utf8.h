// UTF-8 helpers of the portable core.
#ifndef ZQ_BASE_UTF8_H_
#define ZQ_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zq {

// |text| with every invalid UTF-8 sequence replaced by U+FFFD, as a
// conversion to UTF-16 and back would leave it.
std::string SanitizeUtf8(std::string_view text);

// The number of UTF-16 code units that valid UTF-8 |text| converts to (what
// Windows counts as characters).
std::size_t Utf16Length(std::string_view text);

// The byte length of the code point that starts at |text|[0]; 1 for an
// invalid or truncated sequence, 0 for an empty text.
std::size_t CodePointLength(std::string_view text);

}  // namespace zq

#endif  // ZQ_BASE_UTF8_H_
