/*
 * Writes a small two-section PE image field by field, as a file or as mapped in memory. The file
 * layout is always filled first, with a spec's override taking the place of the consistent
 * default; the mapped layout then copies its headers and sections to their RVAs. Overrides change
 * the written field but not where the builder puts the other parts, so one damaged field leaves
 * the rest intact.
 */
#include "test_support/pe_image_builder.h"

#include <cstring>

namespace zq::test {
namespace {

constexpr std::uint32_t kHeadersSize = 0x400;
constexpr std::uint32_t kTextRva = 0x1000;
constexpr std::uint32_t kTextFileOffset = 0x400;
constexpr std::uint32_t kTextRawSize = 0x200;
constexpr std::uint32_t kRdataFileOffset = 0x600;
constexpr std::uint32_t kRdataRawSize = 0x2000;

void Put16(std::string* bytes, std::size_t offset, std::uint16_t value) {
  std::memcpy(bytes->data() + offset, &value, sizeof value);
}
void Put32(std::string* bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes->data() + offset, &value, sizeof value);
}

}  // namespace

std::string BuildPeImage(const TestPeImage& spec, minidump::PeLayout layout) {
  // The file first; the mapped image copies its headers and sections.
  std::string file(kRdataFileOffset + kRdataRawSize, '\0');
  Put16(&file, 0, spec.dos_signature.value_or(0x5a4d));
  Put32(&file, 0x3c, spec.pe_offset);
  // An offset of 0x200 or more is written at 0x3c, but the headers go to 0x80, so they stay within
  // the 0x400 header bytes and the offset points elsewhere.
  const std::uint32_t pe = spec.pe_offset < 0x200 ? spec.pe_offset : 0x80;
  const std::uint16_t optional_size = spec.pe32_plus ? 240 : 224;
  Put32(&file, pe, spec.pe_signature.value_or(0x4550));
  Put16(&file, pe + 4, spec.pe32_plus ? 0x8664 : 0x14c);
  Put16(&file, pe + 6, spec.sections.value_or(2));
  Put32(&file, pe + 8, spec.time_date_stamp);
  Put16(&file, pe + 20, spec.optional_size.value_or(optional_size));
  Put16(&file, pe + 22, 0x22);
  const std::uint32_t optional = pe + 24;
  Put16(&file, optional, spec.optional_magic.value_or(spec.pe32_plus ? 0x20b : 0x10b));
  Put32(&file, optional + 56, kTestImageSize);
  Put32(&file, optional + 60, kHeadersSize);
  Put32(&file, optional + 64, spec.checksum);
  // PE32+ has four stack and heap sizes of 8 bytes instead of 4, which moves this field by 16.
  const std::uint32_t rva_count = optional + (spec.pe32_plus ? 108 : 92);
  Put32(&file, rva_count, spec.rva_count.value_or(16));
  // The debug directory is entry 6 of 8 bytes each. For PE32+ at 0x80 the count lies at 0x104 and
  // this entry at 0x138.
  Put32(&file, rva_count + 4 + 6 * 8, spec.debug_rva.value_or(kTestDebugDirectoryRva));
  Put32(&file, rva_count + 4 + 6 * 8 + 4, spec.debug_size.value_or(28));
  const std::uint32_t section_table = optional + optional_size;
  const struct {
    const char* name;
    std::uint32_t rva, size, file_offset;
  } sections[] = {{".text", kTextRva, kTextRawSize, kTextFileOffset},
                  {".rdata", kTestDebugDirectoryRva, kRdataRawSize, kRdataFileOffset}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint32_t at = section_table + static_cast<std::uint32_t>(i) * 40;
    std::memcpy(file.data() + at, sections[i].name, std::strlen(sections[i].name));
    Put32(&file, at + 8, sections[i].size);
    Put32(&file, at + 12, sections[i].rva);
    Put32(&file, at + 16, sections[i].size);
    Put32(&file, at + 20, sections[i].file_offset);
  }
  const std::string record = spec.cv_bytes.value_or(minidump::EncodeCodeViewRecord(spec.code_view));
  const std::uint32_t entry = kRdataFileOffset;
  Put32(&file, entry + 12, spec.debug_type.value_or(2));
  Put32(&file, entry + 16, spec.cv_size.value_or(static_cast<std::uint32_t>(record.size())));
  Put32(&file, entry + 20, spec.cv_address.value_or(kTestCodeViewRva));
  Put32(&file, entry + 24, spec.cv_pointer.value_or(kTestCodeViewFileOffset));
  file.replace(kTestCodeViewFileOffset, record.size(), record);
  // A record longer than the 0x1fc0 bytes after its offset would have lengthened the file.
  file.resize(kRdataFileOffset + kRdataRawSize);
  if (layout == minidump::PeLayout::kFile) return file;

  std::string mapped(kTestImageSize, '\0');
  mapped.replace(0, kHeadersSize, file, 0, kHeadersSize);
  // .rdata moves from 0x600 to 0x2000, which takes the CodeView record from 0x640 to 0x2040.
  for (const auto& section : sections) mapped.replace(section.rva, section.size, file, section.file_offset, section.size);
  mapped.resize(kTestImageSize);
  return mapped;
}

}  // namespace zq::test
