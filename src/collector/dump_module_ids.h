// The identities of a minidump's modules that symbol servers are asked by:
// the code file and code id (a PE's time stamp and image size; an ELF
// module's whole build id) and the debug file and debug id (a PDB's name,
// GUID and age; the build id's first 16 bytes as a GUID). The dump is
// untrusted: every offset and length is checked, lists and names are capped.
#ifndef ZQ_COLLECTOR_DUMP_MODULE_IDS_H_
#define ZQ_COLLECTOR_DUMP_MODULE_IDS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zq::collector {

// Most modules read from one dump.
inline constexpr std::size_t kMaxDumpModules = 4096;

struct DumpModuleId {
  enum class Kind { kUnknown, kPe, kElf };
  Kind kind = Kind::kUnknown;
  std::string code_file;   // base name of the module's path
  std::string code_id;     // PE: "%08X%x" of time stamp and size; ELF: the build id in hex
  std::string debug_file;  // PE: the PDB's base name; ELF: the code file
  std::string debug_id;    // uppercase, 33 digits; empty without a CodeView record
};

// The modules of the minidump |file|; empty, with the reason in |why|, when
// it has no readable module list. A module whose name or record lies outside
// the file is skipped.
std::vector<DumpModuleId> ReadDumpModuleIds(std::span<const std::uint8_t> file, std::string* why);

// Breakpad's debug id of a GUID (16 bytes as stored: three little-endian
// fields, then eight bytes) and an age: 32 uppercase digits and the age in
// lower-case hexadecimal.
std::string DebugIdOf(std::span<const std::uint8_t, 16> guid, std::uint32_t age);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_DUMP_MODULE_IDS_H_
