/*
 * Decodes UTF-8 strictly, one code point at a time, to replace, count or measure text. All three
 * public functions rest on DecodeOne, whose 0 for a bad sequence each treats as a single byte. The
 * loops therefore advance on every pass and end on any input.
 */
#include "base/utf8.h"

#include <cstdint>

namespace zq {
namespace {

// Decodes the code point at the start of |text|; returns its byte length, or
// 0 when the sequence is invalid (overlong, surrogate, above U+10FFFF,
// truncated).
std::size_t DecodeOne(std::string_view text, char32_t* code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop because byte() has no bounds check; the lead byte is read even
  // earlier, so callers must pass a non-empty text.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(i) & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused as overlong.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return length;
}

}  // namespace

std::string SanitizeUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point;
    const std::size_t length = DecodeOne(text, &code_point);
    if (length == 0) {
      result.append("\xEF\xBF\xBD");
      // Only the lead byte is dropped and decoding resumes at the next one: E2 82 41 becomes two
      // U+FFFD and "A".
      text.remove_prefix(1);
    } else {
      result.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return result;
}

std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    // Preset because DecodeOne leaves it unwritten on failure; a bad byte then counts as one unit.
    char32_t code_point = 0xFFFD;
    const std::size_t length = DecodeOne(text, &code_point);
    units += code_point > 0xFFFF ? 2 : 1;
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return units;
}

std::size_t CodePointLength(std::string_view text) {
  if (text.empty()) return 0;
  char32_t code_point;
  const std::size_t length = DecodeOne(text, &code_point);
  return length == 0 ? 1 : length;
}

}  // namespace zq
