/*
 * Builds module identifiers as text from raw header fields and bytes. The debug ids share one GUID
 * formatter, which the ELF forms reach by first making exactly 16 bytes, from a build id or from
 * folded code.
 */
#include "dump_syms/module_id.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace zq::dump_syms {
namespace {

std::uint32_t Little(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  // Runs from the last byte down, so the first ends up lowest: 78 EE 9E 53 gives 0x539EEE78.
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

std::string GuidText(std::span<const std::uint8_t, 16> guid) {
  char text[33];
  std::snprintf(text, sizeof text, "%08X%04X%04X", Little(guid.subspan(0, 4)), Little(guid.subspan(4, 2)),
                Little(guid.subspan(6, 2)));
  // Each call's terminating zero is overwritten by the next pair; the last lands at text[32], the
  // final place in the buffer.
  for (int i = 0; i < 8; ++i) std::snprintf(text + 16 + 2 * i, 3, "%02X", guid[8 + i]);
  return text;
}

}  // namespace

std::string PeDebugId(std::span<const std::uint8_t, 16> guid, std::uint32_t age) {
  char age_text[9];
  std::snprintf(age_text, sizeof age_text, "%x", age);
  return GuidText(guid) + age_text;
}

std::string PeCodeId(std::uint32_t time_date_stamp, std::uint32_t size_of_image) {
  char text[24];
  std::snprintf(text, sizeof text, "%08X%x", time_date_stamp, size_of_image);
  return text;
}

std::string ElfDebugId(std::span<const std::uint8_t> build_id) {
  std::array<std::uint8_t, 16> guid{};
  std::copy_n(build_id.begin(), std::min<std::size_t>(build_id.size(), guid.size()), guid.begin());
  return GuidText(guid) + "0";
}

std::string ElfCodeId(std::span<const std::uint8_t> build_id) {
  std::string text;
  text.reserve(build_id.size() * 2);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::uint8_t byte : build_id) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

std::string ElfTextHashDebugId(std::span<const std::uint8_t> text) {
  std::array<std::uint8_t, 16> folded{};
  const std::size_t length = std::min<std::size_t>(text.size(), 4096);
  // Bytes 16 apart share a slot, so 0x11 at 0 and 0x01 at 16 give 0x10; empty input leaves all
  // zeros.
  for (std::size_t i = 0; i < length; ++i) folded[i % 16] ^= text[i];
  return ElfDebugId(folded);
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zq::dump_syms
