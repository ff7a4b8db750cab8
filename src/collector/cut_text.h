// Texts cut to a bound, for what the collector stores and shows of names
// that a client chose (function, file and module names, annotations): a cut
// text ends with a mark, so that nobody takes it for the whole.
#ifndef ZQ_COLLECTOR_CUT_TEXT_H_
#define ZQ_COLLECTOR_CUT_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zq::collector {

// The mark that ends a cut text: U+2026 HORIZONTAL ELLIPSIS.
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// |text| when it has at most |max_bytes| bytes (|max_bytes| at least the
// mark's 3); else as many of its first bytes as leave room for kCutMark,
// never ending inside a UTF-8 sequence, followed by the mark.
std::string CutText(std::string_view text, std::size_t max_bytes);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_CUT_TEXT_H_
