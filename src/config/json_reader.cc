#include "config/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace zq {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the hex digit |c|, or -1.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 form of |code_point| (a valid scalar value) to |out|.
void AppendUtf8(char32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
    return;
  }
  int tail = code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
  static constexpr unsigned char kLeadMarks[] = {0, 0xC0, 0xE0, 0xF0};
  out->push_back(static_cast<char>(kLeadMarks[tail] | (code_point >> (6 * tail))));
  while (tail-- > 0) out->push_back(static_cast<char>(0x80 | ((code_point >> (6 * tail)) & 0x3F)));
}

// The length of the well-formed UTF-8 sequence at |text[pos]| (1 for ASCII), or 0 when the
// bytes there are not one: stray or truncated sequences, overlong forms, surrogates and code
// points above U+10FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return 1;
  size_t length;
  char32_t code_point;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if ((byte & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (byte & 0x3F);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  return code_point < smallest || code_point > 0x10FFFF || surrogate ? 0 : length;
}

// True when the nonzero number |number| (JSON grammar) is at least 1 in magnitude, which tells
// an overflowing number from an underflowing one.
bool MagnitudeAtLeastOne(std::string_view number) {
  const size_t exponent_at = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = number.substr(exponent_at + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1000000000LL);
    if (negative) exponent = -exponent;
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  // The power of ten of the first significant digit, as written.
  const long long lead = static_cast<long long>(point) - static_cast<long long>(first) -
                         (first < point ? 1 : 0);
  return lead + exponent >= 0;
}

// A container being read, waiting for its next element.
struct Frame {
  explicit Frame(bool object) : is_object(object) {}

  bool is_object;
  Json::array_t array;
  Json::object_t object;
  std::string key;  // The key whose value comes next (objects).
};

// One reading of one text. Read() walks the text with an explicit stack of open containers.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The value of the whole text, or nullopt (then Error() says why).
  std::optional<Json> Read();

  // "line L, column C: reason" of the failure; columns count characters.
  std::string Error() const;

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  // Records a failure at |pos| (or the current position) and returns false.
  bool FailAt(size_t pos, const char* reason);
  bool Fail(const char* reason) { return FailAt(pos_, reason); }
  // Fails where |reason| describes what stands at the current position, unless the text ended.
  bool Unexpected(const char* reason) { return Fail(AtEnd() ? "unexpected end of text" : reason); }

  // Skips white space and comments; fails on a broken comment.
  bool SkipSpace();
  bool SkipComment();
  bool SkipDigits();

  // The readers of one token each, from its first character.
  bool ReadScalar(Json* value);
  bool ReadLiteral(std::string_view word, Json literal, Json* value);
  bool ReadNumber(Json* value);
  bool ReadString(std::string* out);
  bool ReadEscape(std::string* out);
  bool ReadHex(int digits, char32_t* value);
  // Reads an object key, its colon and the space after it.
  bool ReadKey(std::string* key);

  std::string_view text_;
  size_t pos_ = 0;
  size_t error_pos_ = 0;
  const char* reason_ = "";
};

bool Reader::FailAt(size_t pos, const char* reason) {
  error_pos_ = pos;
  reason_ = reason;
  return false;
}

std::string Reader::Error() const {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < error_pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line, column = 1;
    } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason_;
}

bool Reader::SkipSpace() {
  while (!AtEnd()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else if (c == '/' && (text_.substr(pos_, 2) == "//" || text_.substr(pos_, 2) == "/*")) {
      if (!SkipComment()) return false;
    } else {
      break;
    }
  }
  return true;
}

bool Reader::SkipComment() {
  const size_t start = pos_;
  const bool block = text_[pos_ + 1] == '*';
  pos_ += 2;
  while (!AtEnd()) {
    if (block && text_.substr(pos_).starts_with("*/")) {
      pos_ += 2;
      return true;
    }
    if (!block && (text_[pos_] == '\n' || text_[pos_] == '\r')) return true;
    const size_t length = Utf8SequenceLength(text_, pos_);
    if (length == 0) return Fail("invalid UTF-8");
    pos_ += length;
  }
  return block ? FailAt(start, "unterminated comment") : true;
}

bool Reader::SkipDigits() {
  const size_t start = pos_;
  while (IsDigit(Peek())) ++pos_;
  return pos_ > start;
}

bool Reader::ReadScalar(Json* value) {
  switch (Peek()) {
    case '"': {
      std::string text;
      if (!ReadString(&text)) return false;
      *value = std::move(text);
      return true;
    }
    case 't': return ReadLiteral("true", true, value);
    case 'f': return ReadLiteral("false", false, value);
    case 'n': return ReadLiteral("null", nullptr, value);
    default:
      if (Peek() == '-' || IsDigit(Peek())) return ReadNumber(value);
      return Unexpected("unexpected character");
  }
}

bool Reader::ReadLiteral(std::string_view word, Json literal, Json* value) {
  if (!text_.substr(pos_).starts_with(word)) return Fail("invalid literal");
  pos_ += word.size();
  *value = std::move(literal);
  return true;
}

bool Reader::ReadNumber(Json* value) {
  const size_t start = pos_;
  bool integral = true;
  if (Peek() == '-') ++pos_;
  if (Peek() == '0') {
    ++pos_;
    if (IsDigit(Peek())) return Fail("invalid number");  // A leading zero.
  } else if (!SkipDigits()) {
    return Fail("invalid number");
  }
  if (Peek() == '.') {
    integral = false;
    ++pos_;
    if (!SkipDigits()) return Fail("invalid number");
  }
  if (Peek() == 'e' || Peek() == 'E') {
    integral = false;
    ++pos_;
    if (Peek() == '+' || Peek() == '-') ++pos_;
    if (!SkipDigits()) return Fail("invalid number");
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    std::int32_t number = 0;
    if (std::from_chars(first, last, number).ec == std::errc()) {
      *value = number;
      return true;
    }
  }
  double number = 0;
  const std::errc result = std::from_chars(first, last, number).ec;
  if (result == std::errc::result_out_of_range) {
    if (MagnitudeAtLeastOne(std::string_view(first, last - first))) {
      return FailAt(start, "number out of range");
    }
    number = *first == '-' ? -0.0 : 0.0;  // Too small: rounds to zero.
  } else if (result != std::errc()) {
    return FailAt(start, "invalid number");
  }
  *value = number;
  return true;
}

bool Reader::ReadString(std::string* out) {
  const size_t start = pos_;
  out->clear();
  ++pos_;  // The opening quote.
  while (!AtEnd()) {
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!ReadEscape(out)) return false;
      continue;
    }
    const size_t length = Utf8SequenceLength(text_, pos_);
    if (length == 0) return Fail("invalid UTF-8");
    out->append(text_.substr(pos_, length));
    pos_ += length;
  }
  return FailAt(start, "unterminated string");
}

bool Reader::ReadEscape(std::string* out) {
  const size_t start = pos_;
  pos_ += 2;  // The backslash and the escape's letter.
  char32_t code_point = 0;
  switch (start + 1 < text_.size() ? text_[start + 1] : '\0') {
    case '"': out->push_back('"'); return true;
    case '\\': out->push_back('\\'); return true;
    case '/': out->push_back('/'); return true;
    case 'b': out->push_back('\b'); return true;
    case 'f': out->push_back('\f'); return true;
    case 'n': out->push_back('\n'); return true;
    case 'r': out->push_back('\r'); return true;
    case 't': out->push_back('\t'); return true;
    case 'v': out->push_back('\v'); return true;
    case 'x':
      if (!ReadHex(2, &code_point)) return false;
      AppendUtf8(code_point, out);
      return true;
    case 'u':
      if (!ReadHex(4, &code_point)) return false;
      if (code_point >= 0xDC00 && code_point <= 0xDFFF) return FailAt(start, "lone surrogate");
      if (code_point >= 0xD800 && code_point <= 0xDBFF) {
        char32_t low = 0;
        if (text_.substr(pos_, 2) != "\\u") return FailAt(start, "lone surrogate");
        pos_ += 2;
        if (!ReadHex(4, &low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return FailAt(start, "lone surrogate");
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
      }
      AppendUtf8(code_point, out);
      return true;
    default:
      return FailAt(start, "invalid escape");
  }
}

bool Reader::ReadHex(int digits, char32_t* value) {
  *value = 0;
  for (int i = 0; i < digits; ++i, ++pos_) {
    const int digit = HexDigitValue(Peek());
    if (digit < 0) return Fail("invalid escape");
    *value = *value << 4 | static_cast<char32_t>(digit);
  }
  return true;
}

bool Reader::ReadKey(std::string* key) {
  if (Peek() != '"') return Unexpected("expected a string key");
  if (!ReadString(key) || !SkipSpace()) return false;
  if (Peek() != ':') return Unexpected("expected ':'");
  ++pos_;
  return true;
}

// The value of the innermost open container, which it closes.
Json Close(std::vector<Frame>* stack) {
  Frame& top = stack->back();
  Json value = top.is_object ? Json(std::move(top.object)) : Json(std::move(top.array));
  stack->pop_back();
  return value;
}

std::optional<Json> Reader::Read() {
  if (text_.starts_with(kByteOrderMark)) text_.remove_prefix(kByteOrderMark.size());
  std::vector<Frame> stack;
  stack.reserve(kJsonMaxDepth);
  Json value;
  for (;;) {
    // A value starts here: a scalar, an empty container, or the opening of a container whose
    // first element comes next.
    if (!SkipSpace()) return std::nullopt;
    const char open = Peek();
    if (open == '[' || open == '{') {
      if (static_cast<int>(stack.size()) + 1 >= kJsonMaxDepth) {
        Fail("nesting too deep");
        return std::nullopt;
      }
      ++pos_;
      stack.emplace_back(open == '{');
      if (!SkipSpace()) return std::nullopt;
      if (Peek() != (open == '{' ? '}' : ']')) {
        if (open == '{' && !ReadKey(&stack.back().key)) return std::nullopt;
        continue;
      }
      ++pos_;
      value = Close(&stack);
    } else if (!ReadScalar(&value)) {
      return std::nullopt;
    }
    // |value| is complete: store it, and close every container that ends after it.
    for (;;) {
      if (stack.empty()) {
        if (!SkipSpace()) return std::nullopt;
        if (!AtEnd()) {
          Fail("unexpected text after the value");
          return std::nullopt;
        }
        return value;
      }
      Frame& top = stack.back();
      if (top.is_object) {
        top.object.insert_or_assign(std::move(top.key), std::move(value));  // Later keys win.
      } else {
        top.array.push_back(std::move(value));
      }
      if (!SkipSpace()) return std::nullopt;
      const char close = top.is_object ? '}' : ']';
      if (Peek() == close) {
        ++pos_;
        value = Close(&stack);
        continue;
      }
      if (Peek() != ',') {
        Unexpected(top.is_object ? "expected ',' or '}'" : "expected ',' or ']'");
        return std::nullopt;
      }
      ++pos_;
      if (!SkipSpace()) return std::nullopt;
      if (Peek() == close) {
        Fail("trailing comma");
        return std::nullopt;
      }
      if (top.is_object && !ReadKey(&top.key)) return std::nullopt;
      break;
    }
  }
}

}  // namespace

std::optional<nlohmann::json> ParseLenientJson(std::string_view text, std::string* error) {
  try {
    Reader reader(text);
    std::optional<Json> value = reader.Read();
    if (!value && error != nullptr) *error = reader.Error();
    return value;
  } catch (const std::exception&) {
    // Only memory exhaustion throws here. The short message fits the string's own buffer.
    if (error != nullptr) *error = "out of memory";
    return std::nullopt;
  }
}

}  // namespace zq
