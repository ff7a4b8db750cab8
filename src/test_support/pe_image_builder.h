// PE images built in code for tests, laid out as a file or as the loader
// maps them, with knobs that damage one field at a time.
#ifndef ZQ_TEST_SUPPORT_PE_IMAGE_BUILDER_H_
#define ZQ_TEST_SUPPORT_PE_IMAGE_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "minidump/pe_image.h"

namespace zq::test {

// The image's layout: headers, a .text section at 0x1000 and an .rdata
// section at 0x2000 (file offset 0x600) that holds the debug directory
// (one entry) and, 0x40 bytes further, the CodeView record.
inline constexpr std::uint32_t kTestImageSize = 0x4000;
inline constexpr std::uint32_t kTestDebugDirectoryRva = 0x2000;
inline constexpr std::uint32_t kTestCodeViewRva = 0x2040;
inline constexpr std::uint32_t kTestCodeViewFileOffset = 0x640;

struct TestPeImage {
  bool pe32_plus = true;
  std::uint32_t time_date_stamp = 0x6b21e5f9;
  std::uint32_t checksum = 0x1d2e3;
  minidump::CodeViewPdb70 code_view{
      {0xb8, 0xcc, 0x54, 0x60, 0x1b, 0x6b, 0x06, 0xc1, 0x1a, 0x87, 0x31, 0x17, 0x23, 0x68, 0xce, 0x57},
      1,
      "zq_app.pdb"};
  // Fields other than what the values above give.
  std::uint32_t pe_offset = 0x80;
  std::optional<std::uint16_t> dos_signature;
  std::optional<std::uint32_t> pe_signature;
  std::optional<std::uint16_t> sections;
  std::optional<std::uint16_t> optional_size;
  std::optional<std::uint16_t> optional_magic;
  std::optional<std::uint32_t> rva_count;
  std::optional<std::uint32_t> debug_rva;
  std::optional<std::uint32_t> debug_size;
  std::optional<std::uint32_t> debug_type;
  std::optional<std::uint32_t> cv_size;
  std::optional<std::uint32_t> cv_address;
  std::optional<std::uint32_t> cv_pointer;
  std::optional<std::string> cv_bytes;  // the record instead of |code_view| encoded (< 8 KiB)
};

// The image's bytes in |layout|: 0x2600 bytes as a file, kTestImageSize
// bytes mapped.
std::string BuildPeImage(const TestPeImage& spec, minidump::PeLayout layout);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_PE_IMAGE_BUILDER_H_
