/*
 * Decodes the two forms of a crash hand-off into the same CrashHandshake. ParseArgumentHandoff and
 * ParseHandleText drive a Scanner, whose position moves with each read, so the reads must follow
 * the order of the fields in the text. ReadHandshakeBlock instead picks its fields from fixed
 * offsets through LoadLittleEndian. The text side answers nullopt or 0 on failure; the block side
 * has no failure result.
 */
#include "handoff/crash_handshake.h"

#include <limits>

namespace zq {
namespace {

// A scanf-style reader over a text: each conversion skips leading white
// space and takes an optional sign, as the C library's scan does.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // "%u": decimal digits, negated modulo 2^32 after a '-'.
  std::optional<std::uint32_t> ReadUnsigned32() {
    const auto value = ReadNumber(10);
    if (!value) return std::nullopt;
    // The cast keeps the low 32 bits: "-1" arrives as 2^64 - 1 and becomes 0xFFFFFFFF, while
    // "4294967296" becomes 0.
    return static_cast<std::uint32_t>(*value);
  }

  // "%p": hexadecimal digits with an optional "0x" or "0X".
  std::optional<std::uint64_t> ReadPointer() { return ReadNumber(16); }

  // A literal character; no white space is skipped before it.
  bool ReadLiteral(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

 private:
  static int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 lies above both bases in use, so the single test "below base" ends a number at any other
    // character. In base 10 the same test stops at 'a', whose value is 10.
    return 99;
  }

  // Digits in |base|; saturates at the largest 64-bit value, as strtoull.
  std::optional<std::uint64_t> ReadNumber(int base) {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || (text_[pos_] >= '\t' && text_[pos_] <= '\r'))) {
      ++pos_;
    }
    bool negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      negative = text_[pos_] == '-';
      ++pos_;
    }
    // "0x" counts as a prefix only when a hex digit follows it.
    if (base == 16 && pos_ + 2 < text_.size() && text_[pos_] == '0' &&
        (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X') && DigitValue(text_[pos_ + 2]) < base) {
      pos_ += 2;
    }
    const size_t start = pos_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (pos_ < text_.size() && DigitValue(text_[pos_]) < base) {
      const auto digit = static_cast<std::uint64_t>(DigitValue(text_[pos_]));
      // Tested before the multiplication, which could wrap: in base 16 with digit 15, the largest
      // value that still fits is 2^60 - 1. Digits are still consumed after an overflow, so the
      // position ends behind the whole number.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / static_cast<std::uint64_t>(base)) {
        overflow = true;
      }
      value = value * static_cast<std::uint64_t>(base) + digit;
      ++pos_;
    }
    // "0x" alone passes with value 0, as '0' is a digit and the loop stops at 'x'. Blanks and a
    // sign already passed are not given back on failure, so callers stop at the first nullopt.
    if (pos_ == start) return std::nullopt;
    if (overflow) value = std::numeric_limits<std::uint64_t>::max();
    return negative ? (~value + 1) : value;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::uint64_t LoadLittleEndian(std::span<const std::uint8_t> bytes, size_t offset, size_t size) {
  std::uint64_t value = 0;
  // Each byte is widened before the shift, because an int cannot hold shifts of up to 56 bits. The
  // bytes 34 12 (hex) give 0x1234. Callers must keep size at 8 or less and offset + size within
  // the span.
  for (size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

}  // namespace

std::optional<CrashHandshake> ParseArgumentHandoff(std::string_view argument0) {
  if (!argument0.starts_with(kArgumentHandoffPrefix)) return std::nullopt;
  Scanner scan(argument0.substr(kArgumentHandoffPrefix.size()));
  CrashHandshake handshake;
  const auto process_id = scan.ReadUnsigned32();
  if (!process_id || !scan.ReadLiteral(':')) return std::nullopt;
  const auto thread_id = scan.ReadUnsigned32();
  if (!thread_id || !scan.ReadLiteral(':')) return std::nullopt;
  const auto process_handle = scan.ReadPointer();
  if (!process_handle || !scan.ReadLiteral(':')) return std::nullopt;
  const auto event_handle = scan.ReadPointer();
  if (!event_handle || !scan.ReadLiteral(':')) return std::nullopt;
  // No separator is asked for after this field, which is why trailing text does not matter.
  const auto exception_pointers = scan.ReadPointer();
  if (!exception_pointers) return std::nullopt;
  handshake.process_id = *process_id;
  handshake.thread_id = *thread_id;
  handshake.process_handle = *process_handle;
  handshake.event_handle = *event_handle;
  handshake.exception_pointers = *exception_pointers;
  return handshake;
}

NativeHandleValue ParseHandleText(std::string_view text) {
  Scanner scan(text);
  // A result of 0 does not tell a failed scan from a text that reads as zero.
  return scan.ReadPointer().value_or(0);
}

CrashHandshakeBlock ReadHandshakeBlock(std::span<const std::uint8_t, CrashHandshakeBlock::kSize> bytes) {
  namespace at = protocol::handoff_offset;
  CrashHandshakeBlock block;
  block.handshake.event_handle = LoadLittleEndian(bytes, at::kEvent, 8);
  block.handshake.process_handle = LoadLittleEndian(bytes, at::kProcess, 8);
  block.handshake.process_id = static_cast<std::uint32_t>(LoadLittleEndian(bytes, at::kProcessId, 4));
  block.handshake.thread_id = static_cast<std::uint32_t>(LoadLittleEndian(bytes, at::kThreadId, 4));
  block.handshake.exception_pointers = LoadLittleEndian(bytes, at::kExceptionPointers, 8);
  block.crash_info_address = LoadLittleEndian(bytes, at::kCrashInfoAddress, 8);
  block.crash_info_length = LoadLittleEndian(bytes, at::kCrashInfoLength, 8);
  return block;
}

}  // namespace zq
