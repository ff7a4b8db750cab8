/*
 * Serves reads at an RVA from a list of sections, filling the part of a section that the file does
 * not hold with zeros. The numeric readers go through Read and assemble bytes in little-endian
 * order, whatever the host's own order.
 */
#include "dump_syms/pe_image.h"

#include <algorithm>
#include <cstring>

namespace zq::dump_syms {

PeImage::PeImage(std::vector<Section> sections) : sections_(std::move(sections)) {}

bool PeImage::Read(std::uint64_t rva, void* out, std::size_t size) const {
  auto* bytes = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const Section* holder = nullptr;
    for (const Section& section : sections_) {
      // Subtracting instead of adding |rva| and |virtual_size| avoids a 32-bit sum that could
      // wrap.
      if (rva >= section.rva && rva - section.rva < section.virtual_size) {
        holder = &section;
        break;
      }
    }
    if (holder == nullptr) return false;
    const std::uint64_t offset = rva - holder->rva;
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, holder->virtual_size - offset));
    // For a section at 0x1000 with 0x180 bytes of data and virtual size 0x200, reading 16 bytes at
    // 0x1178 copies 8 from the file and zeroes 8. A read running past the section continues in
    // whichever one holds the next address.
    const std::size_t from_file =
        offset < holder->data.size()
            ? static_cast<std::size_t>(std::min<std::uint64_t>(piece, holder->data.size() - offset))
            : 0;
    if (from_file > 0) std::memcpy(bytes, holder->data.data() + offset, from_file);
    std::memset(bytes + from_file, 0, piece - from_file);
    bytes += piece;
    rva += piece;
    size -= piece;
  }
  return true;
}

bool PeImage::ReadU8(std::uint64_t rva, std::uint8_t* value) const { return Read(rva, value, 1); }

bool PeImage::ReadU16(std::uint64_t rva, std::uint16_t* value) const {
  std::uint8_t bytes[2];
  if (!Read(rva, bytes, sizeof bytes)) return false;
  *value = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  return true;
}

bool PeImage::ReadU32(std::uint64_t rva, std::uint32_t* value) const {
  std::uint8_t bytes[4];
  if (!Read(rva, bytes, sizeof bytes)) return false;
  *value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return true;
}

}  // namespace zq::dump_syms
