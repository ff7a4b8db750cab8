// The bytes of a PE image by relative virtual address (RVA), laid out as the
// loader maps its sections, read from the file with every bound checked.
#ifndef ZQ_DUMP_SYMS_PE_IMAGE_H_
#define ZQ_DUMP_SYMS_PE_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zq::dump_syms {

class PeImage final {
 public:
  // One section: mapped at |rva| for |virtual_size| bytes, whose first bytes
  // are |data| (the file's raw data; the rest reads as zeros).
  struct Section {
    std::uint32_t rva = 0;
    std::uint32_t virtual_size = 0;
    std::string_view data;
  };

  explicit PeImage(std::vector<Section> sections);

  // Copies the |size| bytes at |rva| into |out|. False when any of them lies
  // outside the sections (|out| is then unspecified).
  bool Read(std::uint64_t rva, void* out, std::size_t size) const;

  // The little-endian number at |rva|, false when it cannot be read.
  bool ReadU8(std::uint64_t rva, std::uint8_t* value) const;
  bool ReadU16(std::uint64_t rva, std::uint16_t* value) const;
  bool ReadU32(std::uint64_t rva, std::uint32_t* value) const;

 private:
  std::vector<Section> sections_;
};

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_PE_IMAGE_H_
