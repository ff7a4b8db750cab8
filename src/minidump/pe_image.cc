/*
 * Reads the identity of a PE image through a caller's read function, and turns CodeView records
 * into bytes, back again, and into id strings. ReadPeIdentity walks the DOS header, the PE and
 * file headers and the optional header, then passes the debug directory's address to ReadCodeView.
 * That function asks an RvaMap where addresses lie in the source; the map loads the section table
 * at most once, and only when a file-layout address lies past the headers. Failures up to the
 * optional header reject the image, while later ones leave a reason in code_view_problem and keep
 * the fields already read.
 */
#include "minidump/pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "minidump/minidump_format.h"

namespace zq::minidump {
namespace {

// Offsets and values of Microsoft's "PE Format" document.
constexpr std::uint16_t kDosSignature = 0x5a4d;  // "MZ"
constexpr std::size_t kDosHeaderSize = 64;       // IMAGE_DOS_HEADER
constexpr std::size_t kPeOffsetField = 0x3c;     // e_lfanew
constexpr std::uint32_t kPeSignature = 0x4550;   // "PE\0\0"
constexpr std::size_t kFileHeaderSize = 20;      // IMAGE_FILE_HEADER
// This and the next two offsets count from the file header, which starts 4 bytes after the PE
// signature.
constexpr std::size_t kSectionCountField = 2;
constexpr std::size_t kTimeDateStampField = 4;
constexpr std::size_t kOptionalSizeField = 16;
constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
// Both optional headers place these alike.
constexpr std::size_t kSizeOfImageField = 56;
constexpr std::size_t kSizeOfHeadersField = 60;
constexpr std::size_t kCheckSumField = 64;
// NumberOfRvaAndSizes, the data directories after it.
constexpr std::size_t kPe32RvaCountField = 92;
constexpr std::size_t kPe32PlusRvaCountField = 108;
// 108 for the count's offset, 4 for the count and 16 * 8 for the directories make 240.
constexpr std::size_t kMaxOptionalHeaderRead = 240;  // PE32+ with 16 directories
constexpr std::uint32_t kDebugDirectoryIndex = 6;    // IMAGE_DIRECTORY_ENTRY_DEBUG
constexpr std::size_t kDataDirectorySize = 8;
constexpr std::size_t kSectionHeaderSize = 40;  // IMAGE_SECTION_HEADER
constexpr std::size_t kDebugEntrySize = 28;     // IMAGE_DEBUG_DIRECTORY
constexpr std::uint32_t kDebugTypeCodeView = 2;

// Assembling the value from single bytes makes it little-endian on any host and needs no alignment
// of |p|.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift; as a 16-bit value it would be promoted to int, and
// 0x8000 or more would reach the sign bit.
std::uint32_t U32(const std::uint8_t* p) { return U16(p) | std::uint32_t{U16(p + 2)} << 16; }

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Where the bytes at relative virtual address |rva| lie in the source.
class RvaMap {
 public:
  RvaMap(const ByteReader& read, PeLayout layout, std::uint32_t size_of_image,
         std::uint32_t size_of_headers, std::uint64_t section_table, std::uint16_t sections)
      : read_(read), layout_(layout), size_of_image_(size_of_image),
        size_of_headers_(size_of_headers), section_table_(section_table), sections_(sections) {}

  // The source offset of |length| bytes at |rva|; nullopt, with the reason
  // in |why|, when they leave the image (or, in a file, every section).
  std::optional<std::uint64_t> Find(std::uint32_t rva, std::uint64_t length, std::string* why) {
    // Computed in 64 bits: rva 0xfffffff0 plus 28 bytes ends at 0x10000000c and fails the range
    // checks, where a 32-bit sum would wrap to 0xc and pass.
    const std::uint64_t end = std::uint64_t{rva} + length;
    if (layout_ == PeLayout::kMapped) {
      if (end <= size_of_image_) return rva;
      *why = "bytes " + Hex(rva) + " to " + Hex(end) + " leave the image of " + Hex(size_of_image_);
      return std::nullopt;
    }
    // The headers sit at the same place in the file as in memory, so an address inside them needs
    // no section table.
    if (end <= size_of_headers_) return rva;
    if (!LoadSections(why)) return std::nullopt;
    for (std::size_t i = 0; i < table_.size() / kSectionHeaderSize; ++i) {
      const std::uint8_t* section = table_.data() + i * kSectionHeaderSize;
      const std::uint32_t address = U32(section + 12);
      const std::uint32_t raw_size = U32(section + 16);
      const std::uint32_t raw_offset = U32(section + 20);
      // Testing rva >= address first keeps the subtraction from wrapping. The limit is the
      // section's raw size, since the file holds no bytes beyond it. For a section at 0x1000 with
      // raw size 0x200 at file offset 0x400, 28 bytes at rva 0x1010 end 0x2c into it and are found
      // at 0x410.
      if (rva >= address && end - address <= raw_size) return std::uint64_t{raw_offset} + (rva - address);
    }
    *why = "bytes " + Hex(rva) + " to " + Hex(end) + " lie in no section of the file";
    return std::nullopt;
  }

 private:
  bool LoadSections(std::string* why) {
    if (loaded_) return !table_.empty();
    // Set before the attempt, so a failed load is not tried again; the single table read is what
    // kMaxPeReads allows for. An empty |table_| afterwards means the load failed.
    loaded_ = true;
    if (sections_ > kMaxPeSections) {
      *why = std::to_string(sections_) + " sections, more than " + std::to_string(kMaxPeSections);
      return false;
    }
    table_.resize(std::size_t{sections_} * kSectionHeaderSize);
    if (!table_.empty() && !read_(section_table_, table_.data(), table_.size())) {
      // The resized buffer must not be mistaken for a loaded table, so it is emptied to mark the
      // failure.
      table_.clear();
      *why = "section table unreadable";
    }
    // Reached with an empty |why| when the image declares zero sections; a read failure has
    // already given its reason and keeps it.
    if (table_.empty() && why->empty()) *why = "no sections";
    return !table_.empty();
  }

  // Held by reference, so the reader must outlive the map. ReadPeIdentity creates the map on its
  // stack while its own |read| parameter is alive.
  const ByteReader& read_;
  const PeLayout layout_;
  const std::uint32_t size_of_image_;
  const std::uint32_t size_of_headers_;
  const std::uint64_t section_table_;
  const std::uint16_t sections_;
  bool loaded_ = false;
  std::vector<std::uint8_t> table_;
};

// Finds the first CodeView entry of the debug directory at |rva| (|size|
// bytes) and reads its record into |identity|, or says why it cannot.
void ReadCodeView(const ByteReader& read, PeLayout layout, RvaMap& map, std::uint32_t rva,
                  std::uint32_t size, PeIdentity* identity) {
  // An alias, so each early return leaves its reason in the result. It stays empty on success and
  // when no entry has the CodeView type.
  std::string& why = identity->code_view_problem;
  // A partial entry at the end is dropped: 27 bytes give 0 entries, 60 give 2. The cap holds the
  // directory read to 32 * 28 = 896 bytes.
  const std::size_t entries = std::min<std::size_t>(size / kDebugEntrySize, kMaxDebugEntries);
  if (entries == 0) {
    why = "debug directory of " + std::to_string(size) + " bytes holds no entry";
    return;
  }
  std::vector<std::uint8_t> directory(entries * kDebugEntrySize);
  const std::optional<std::uint64_t> at = map.Find(rva, directory.size(), &why);
  if (!at) {
    why = "debug directory: " + why;
    return;
  }
  if (!read(*at, directory.data(), directory.size())) {
    why = "debug directory at " + Hex(*at) + " unreadable";
    return;
  }
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint8_t* entry = directory.data() + i * kDebugEntrySize;
    // Within an entry, the type is at 12, the data size at 16, the address in memory at 20 and the
    // file offset at 24.
    if (U32(entry + 12) != kDebugTypeCodeView) continue;
    const std::uint32_t data_size = U32(entry + 16);
    const std::uint32_t address = U32(entry + 20);
    const std::uint32_t pointer = U32(entry + 24);
    if (data_size < kCodeViewPdb70FixedSize) {
      why = "CodeView record of " + std::to_string(data_size) + " bytes";
      return;
    }
    // |data_size| comes from the image and may claim almost 4 GiB, so the buffer is capped at 24 +
    // 4096 + 1 = 4121 bytes. That still holds the longest name accepted, and the parser ignores
    // what follows the terminating zero.
    std::vector<std::uint8_t> data(std::min<std::size_t>(data_size, kMaxPeRead));
    std::optional<std::uint64_t> offset;
    std::string where;
    // A file offset means something only in the file layout. There it is preferred and needs no
    // section lookup; with a pointer of 0, or in a mapped image, the address is used.
    if (layout == PeLayout::kFile && pointer != 0) {
      offset = pointer;
    } else if (address != 0) {
      offset = map.Find(address, data.size(), &where);
    } else {
      where = "not mapped";
    }
    if (!offset) {
      why = "CodeView record: " + where;
      return;
    }
    if (!read(*offset, data.data(), data.size())) {
      why = "CodeView record at " + Hex(*offset) + " unreadable";
      return;
    }
    identity->code_view = ParseCodeViewRecord(data);
    if (!identity->code_view) {
      // Records shorter than the fixed part were turned away above, so a failed parse leaves two
      // causes: the signature or the missing zero byte.
      why = U32(data.data()) != kCvInfoPdb70Signature
                ? "CodeView record with signature " + Hex(U32(data.data())) + ", not a PDB 7.0 one"
                : "PDB name of the CodeView record not terminated";
      return;
    }
    identity->code_view_offset = *offset;
    return;
  }
}

}  // namespace

std::optional<PeIdentity> ReadPeIdentity(const ByteReader& read, PeLayout layout, std::string* why) {
  // Lets callers pass a null |why|; the reason is then dropped.
  const auto fail = [why](std::string reason) -> std::optional<PeIdentity> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  std::uint8_t dos[kDosHeaderSize];
  if (!read(0, dos, sizeof dos)) return fail("DOS header unreadable");
  if (U16(dos) != kDosSignature) return fail("no DOS signature");
  const std::uint32_t pe_offset = U32(dos + kPeOffsetField);
  if (pe_offset > kMaxPeHeaderOffset) return fail("PE header at " + Hex(pe_offset) + ", past 64 KiB");
  std::uint8_t pe[4 + kFileHeaderSize];
  if (!read(pe_offset, pe, sizeof pe)) return fail("PE header at " + Hex(pe_offset) + " unreadable");
  if (U32(pe) != kPeSignature) return fail("no PE signature");
  const std::uint8_t* file_header = pe + 4;
  const std::uint16_t optional_size = U16(file_header + kOptionalSizeField);
  const std::size_t optional_read = std::min<std::size_t>(optional_size, kMaxOptionalHeaderRead);
  std::uint8_t optional[kMaxOptionalHeaderRead] = {};
  const std::uint64_t optional_offset = std::uint64_t{pe_offset} + sizeof pe;
  // At least 2 bytes are needed to hold the magic, so a declared size of 0 or 1 fails without a
  // read.
  if (optional_read < 2 || !read(optional_offset, optional, optional_read))
    return fail("optional header of " + std::to_string(optional_size) + " bytes unreadable");
  const std::uint16_t magic = U16(optional);
  if (magic != kPe32Magic && magic != kPe32PlusMagic)
    return fail("optional header magic " + Hex(magic) + ", neither PE32 nor PE32+");
  const std::size_t rva_count_field = magic == kPe32Magic ? kPe32RvaCountField : kPe32PlusRvaCountField;
  // Requires 96 bytes for PE32 and 112 for PE32+. The size, header size and checksum fields end by
  // offset 68, so this one check covers them too.
  if (optional_read < rva_count_field + 4)
    return fail("optional header of " + std::to_string(optional_size) + " bytes is too short");

  PeIdentity identity;
  identity.time_date_stamp = U32(file_header + kTimeDateStampField);
  identity.size_of_image = U32(optional + kSizeOfImageField);
  identity.checksum = U32(optional + kCheckSumField);
  // The directory's offset is 92 + 4 + 6 * 8 = 144 for PE32 and 108 + 4 + 6 * 8 = 160 for PE32+.
  const std::size_t debug_field = rva_count_field + 4 + kDebugDirectoryIndex * kDataDirectorySize;
  // Two separate limits: a count of 6 covers indexes 0 to 5 and so leaves the debug directory out,
  // and a larger count does not help when the header is too short to hold the entry.
  if (U32(optional + rva_count_field) <= kDebugDirectoryIndex ||
      optional_read < debug_field + kDataDirectorySize) {
    return identity;  // no debug directory
  }
  const std::uint32_t debug_rva = U32(optional + debug_field);
  const std::uint32_t debug_size = U32(optional + debug_field + 4);
  if (debug_rva == 0 || debug_size == 0) return identity;
  // The section table begins after the optional header's declared size, not after the possibly
  // smaller part that was read.
  RvaMap map(read, layout, identity.size_of_image, U32(optional + kSizeOfHeadersField),
             optional_offset + optional_size, U16(file_header + kSectionCountField));
  ReadCodeView(read, layout, map, debug_rva, debug_size, &identity);
  return identity;
}

std::string EncodeCodeViewRecord(const CodeViewPdb70& record) {
  CvInfoPdb70Header header{};
  header.cv_signature = kCvInfoPdb70Signature;
  std::memcpy(header.guid, record.guid.data(), sizeof header.guid);
  header.age = record.age;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += record.pdb_name;
  // ParseCodeViewRecord rejects a name without this byte. It also stops at the first zero, so a
  // name containing one would come back shortened.
  bytes.push_back('\0');
  return bytes;
}

std::optional<CodeViewPdb70> ParseCodeViewRecord(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kCodeViewPdb70FixedSize || U32(bytes.data()) != kCvInfoPdb70Signature)
    return std::nullopt;
  // The search window is one byte longer than the longest name, to leave room for its zero. The
  // size check above keeps the subtraction from wrapping.
  const std::span<const std::uint8_t> name =
      bytes.subspan(kCodeViewPdb70FixedSize).first(
          std::min(bytes.size() - kCodeViewPdb70FixedSize, kMaxPdbNameSize + 1));
  const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
  if (end == name.end()) return std::nullopt;
  CodeViewPdb70 record;
  std::memcpy(record.guid.data(), bytes.data() + 4, record.guid.size());
  record.age = U32(bytes.data() + 20);
  record.pdb_name.assign(name.begin(), end);
  return record;
}

std::string DebugIdentifier(const CodeViewPdb70& record) {
  const std::uint8_t* g = record.guid.data();
  char text[48];
  // Data1 to Data3 are printed as little-endian numbers, so stored bytes B8 CC 54 60 become
  // 6054CCB8; the last 8 bytes are printed in stored order. At most 32 + 8 digits and a zero byte
  // fit in |text|.
  std::snprintf(text, sizeof text, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x", U32(g), U16(g + 4),
                U16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15], record.age);
  return text;
}

std::string CodeIdentifier(std::uint32_t time_date_stamp, std::uint32_t size_of_image) {
  char text[24];
  std::snprintf(text, sizeof text, "%08X%x", time_date_stamp, size_of_image);
  return text;
}

}  // namespace zq::minidump
