/*
 * Turns a minidump's module list into the names and ids that symbol lookups need.
 * ReadDumpModuleIds finds the list, bounds its record count, and for each record reads the name
 * first, then the CodeView record, and last the PE time stamp and size. The later steps depend on
 * the earlier ones: the CodeView step copies the code file name and sets the kind that decides
 * whether a PE code id is made. Ranges are checked with InFile before Load copies anything out of
 * them.
 */
#include "collector/dump_module_ids.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "minidump/minidump_directory.h"
#include "minidump/minidump_format.h"
#include "platform/path_names.h"

namespace zq::collector {
namespace {

// Most bytes of a module's path and of a CodeView record that are read.
constexpr std::uint32_t kMaxNameBytes = 2 * 4096;
constexpr std::uint32_t kMaxCodeViewBytes = 4096;

// Compares by subtraction, since offset + size could wrap around. In a 12-byte file, offset 10
// with size 5 fails because only 2 bytes remain.
bool InFile(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t size) {
  return offset <= file.size() && size <= file.size() - offset;
}

// Does no bounds check, so the caller must have checked the range. The copy by memcpy allows
// offsets that are not aligned for T.
template <typename T>
T Load(std::span<const std::uint8_t> file, std::uint64_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The MINIDUMP_STRING at |rva| as UTF-8 (characters past the BMP's ASCII
// range become '?': names are matched, not shown); empty when out of bounds.
std::string ReadName(std::span<const std::uint8_t> file, std::uint32_t rva) {
  if (!InFile(file, rva, 4)) return {};
  // The stored length counts bytes, not characters. An odd one is rounded down so that the loop
  // reads whole 16-bit units: 7 gives 3 characters.
  const std::uint32_t length = std::min(Load<std::uint32_t>(file, rva), kMaxNameBytes) & ~1u;
  // The offset is widened before adding, as a 32-bit sum near the top of the range would wrap to a
  // small offset and pass the check.
  if (!InFile(file, std::uint64_t{rva} + 4, length)) return {};
  std::string name;
  for (std::uint32_t i = 0; i < length; i += 2) {
    const std::uint16_t unit = Load<std::uint16_t>(file, std::uint64_t{rva} + 4 + i);
    name += unit >= 0x20 && unit < 0x7f ? static_cast<char>(unit) : '?';
  }
  return name;
}

// Leaves the module as it was when the record is out of bounds, too short or of another signature.
// The code file must already be set, since an ELF module takes it as its debug file.
void ReadCodeView(std::span<const std::uint8_t> file, const minidump::LocationDescriptor& where,
                  DumpModuleId* module) {
  if (where.data_size < 4 || where.data_size > kMaxCodeViewBytes || !InFile(file, where.rva, where.data_size)) {
    return;
  }
  const auto record = file.subspan(where.rva, where.data_size);
  const std::uint32_t signature = Load<std::uint32_t>(record, 0);
  if (signature == minidump::kCvInfoPdb70Signature && record.size() > sizeof(minidump::CvInfoPdb70Header)) {
    module->kind = DumpModuleId::Kind::kPe;
    module->debug_id = DebugIdOf(record.subspan<4, 16>(), Load<std::uint32_t>(record, 20));
    const auto name = record.subspan(sizeof(minidump::CvInfoPdb70Header));
    // The name ends at its first zero byte, or at the record's end when there is none.
    const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
    module->debug_file = platform::BaseName(std::string(name.begin(), end));
  } else if (signature == minidump::kCvInfoElfSignature && record.size() >= 4 + 16) {
    module->kind = DumpModuleId::Kind::kElf;
    const auto build_id = record.subspan(4);
    module->code_id = Hex(build_id);
    // The size check above guarantees these 16 bytes. A longer build id is whole only in the code
    // id: 20 bytes give 40 digits there, while the debug id uses the first 16 and ends in the age
    // 0.
    module->debug_id = DebugIdOf(build_id.first<16>(), 0);
    module->debug_file = module->code_file;
  }
}

}  // namespace

// The first three GUID fields are printed from their last stored byte to their first: the bytes 78
// 56 34 12 become "12345678". The age has no padding, so the text is 33 to 40 characters long,
// which the buffer holds with its final zero.
std::string DebugIdOf(std::span<const std::uint8_t, 16> guid, std::uint32_t age) {
  char text[48];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%x",
                guid[3], guid[2], guid[1], guid[0], guid[5], guid[4], guid[7], guid[6], guid[8], guid[9],
                guid[10], guid[11], guid[12], guid[13], guid[14], guid[15], age);
  return text;
}

std::vector<DumpModuleId> ReadDumpModuleIds(std::span<const std::uint8_t> file, std::string* why) {
  const auto stream = minidump::FindStream(file, minidump::kModuleListStream, why);
  if (!stream) return {};
  if (stream->size < 4 || !InFile(file, stream->rva, stream->size)) {
    *why = "the module list lies outside the file";
    return {};
  }
  const std::uint32_t declared = Load<std::uint32_t>(file, stream->rva);
  const std::uint64_t fitting = (stream->size - 4) / sizeof(minidump::Module);
  // The declared count is only an upper limit. Taking what fits in the checked stream keeps every
  // record read below inside it: a list that declares 1000 records but has room for 2 yields 2.
  const std::uint64_t count = std::min<std::uint64_t>({declared, fitting, kMaxDumpModules});
  std::vector<DumpModuleId> modules;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto record = Load<minidump::Module>(file, stream->rva + 4 + i * sizeof(minidump::Module));
    DumpModuleId module;
    module.code_file = platform::BaseName(ReadName(file, record.module_name_rva));
    if (module.code_file.empty()) continue;
    ReadCodeView(file, record.cv_record, &module);
    // A module without a CodeView record becomes a PE here if both values are set; with either at
    // zero it keeps an empty code id. Stamp 0x5F3A and size 0x1F000 give "00005F3A1f000": the
    // stamp padded, the size not.
    if (module.kind != DumpModuleId::Kind::kElf && record.time_date_stamp != 0 && record.size_of_image != 0) {
      char code_id[24];
      std::snprintf(code_id, sizeof code_id, "%08X%x", record.time_date_stamp, record.size_of_image);
      module.code_id = code_id;
      module.kind = DumpModuleId::Kind::kPe;
    }
    modules.push_back(std::move(module));
  }
  return modules;
}

}  // namespace zq::collector
