// What a crash report needs from a PE image (a Windows executable or DLL):
// its code id (time stamp and image size, as symbol servers file the image)
// and its debug id (the CodeView record that names its PDB file, with the
// PDB's GUID and age). Reads untrusted bytes, from a file or from the memory
// of a crashed process: every offset is checked, every read is bounded.
// Portable: the PE structures are laid out here by offset, no OS header.
#ifndef ZQ_MINIDUMP_PE_IMAGE_H_
#define ZQ_MINIDUMP_PE_IMAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zq::minidump {

// Reads exactly |size| bytes at |offset| of a byte source (an image, a
// file); false when they cannot all be read.
using ByteReader = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

// How the image's bytes are laid out in the source: as in the file (offsets
// are file offsets; data is found through the section table), or as the
// loader mapped it (offsets are relative virtual addresses).
enum class PeLayout { kFile, kMapped };

// A PDB 7.0 CodeView record (CV_INFO_PDB70, signature 'RSDS').
struct CodeViewPdb70 {
  std::array<std::uint8_t, 16> guid{};  // a GUID as stored: Data1-3 little-endian
  std::uint32_t age = 0;
  std::string pdb_name;  // UTF-8 as the linker wrote it; no zero byte
  bool operator==(const CodeViewPdb70&) const = default;
};

// What ReadPeIdentity finds.
struct PeIdentity {
  std::uint32_t time_date_stamp = 0;  // IMAGE_FILE_HEADER
  std::uint32_t size_of_image = 0;    // IMAGE_OPTIONAL_HEADER
  std::uint32_t checksum = 0;         // IMAGE_OPTIONAL_HEADER
  // The first PDB 7.0 CodeView entry of the debug directory; nullopt when
  // the image has none (or none that could be read: see |code_view_problem|).
  std::optional<CodeViewPdb70> code_view;
  // Where the record's bytes lie in the source, as its offsets count.
  std::uint64_t code_view_offset = 0;
  // Why a debug directory that the image declares gave no record (empty
  // when it gave one or the image declares none).
  std::string code_view_problem;
};

// Caps on what an image can make the reader do.
inline constexpr std::uint32_t kMaxPeHeaderOffset = 0x10000;  // e_lfanew
inline constexpr std::uint16_t kMaxPeSections = 96;
inline constexpr std::uint32_t kMaxDebugEntries = 32;
inline constexpr std::size_t kMaxPdbNameSize = 4096;
// The fixed part of a PDB 7.0 CodeView record: signature, GUID, age.
inline constexpr std::size_t kCodeViewPdb70FixedSize = 24;
// The largest single read ReadPeIdentity makes (a CodeView record with the
// longest name), and the most reads it makes: DOS header, PE signature and
// file header, optional header, section table, debug directory, record.
inline constexpr std::size_t kMaxPeRead = kCodeViewPdb70FixedSize + kMaxPdbNameSize + 1;
inline constexpr std::size_t kMaxPeReads = 6;

// Reads the PE headers and the debug directory of the image that |read|
// reads in |layout|. nullopt, with the reason in |why|, when the bytes are
// no PE image (DOS and PE signatures, a 32- or 64-bit optional header whose
// size holds its fixed part) or its headers cannot be read. A debug
// directory that is damaged or unreadable leaves only |code_view| empty.
// Does not log.
std::optional<PeIdentity> ReadPeIdentity(const ByteReader& read, PeLayout layout, std::string* why);

// The record's bytes as a CodeView debug entry and a minidump's module
// record hold them: signature, GUID, age, then the name and a zero byte.
std::string EncodeCodeViewRecord(const CodeViewPdb70& record);

// Reads a PDB 7.0 CodeView record from |bytes| (its whole data). nullopt
// when it is shorter than the fixed part, has another signature, or its
// name holds no terminating zero byte within |bytes| or kMaxPdbNameSize.
std::optional<CodeViewPdb70> ParseCodeViewRecord(std::span<const std::uint8_t> bytes);

// The debug id as stack walkers and symbol stores write it: the GUID's
// fields in upper-case hexadecimal (Data1, Data2, Data3, then the 8 bytes of
// Data4), then the age in hexadecimal without leading zeros
// ("6054CCB86B1BC1061A8731172368CE571").
std::string DebugIdentifier(const CodeViewPdb70& record);

// The code id by which symbol servers file an image: the time stamp in 8
// upper-case hexadecimal digits, then the image size in lower-case
// hexadecimal without leading zeros ("6B21E5F91c000").
std::string CodeIdentifier(std::uint32_t time_date_stamp, std::uint32_t size_of_image);

}  // namespace zq::minidump

#endif  // ZQ_MINIDUMP_PE_IMAGE_H_
