// Completes the module records of a written minidump with the identities
// that symbol lookups need and that a dump writer may leave out (Wine's
// dbghelp writes no CodeView records): each module's debug id (its PDB 7.0
// CodeView record) and code id (time stamp and image size), read from the
// module's PE headers in the crashed process's memory. Portable: the dump
// and the memory arrive through callbacks.
#ifndef ZQ_MINIDUMP_MODULE_IDENTITY_H_
#define ZQ_MINIDUMP_MODULE_IDENTITY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "minidump/pe_image.h"

namespace zq::minidump {

// Writes |size| bytes of |data| at |offset| of a file; false on failure.
using ByteWriter = std::function<bool(std::uint64_t offset, const void* data, std::size_t size)>;

// Most module records a dump may declare; more means a damaged file.
inline constexpr std::uint32_t kMaxIdentityModules = 8192;
// Most problems kept in a report (all are counted).
inline constexpr std::size_t kMaxIdentityProblems = 8;

// What CompleteModuleIdentities did.
struct ModuleIdentityReport {
  std::uint32_t modules = 0;           // module records in the dump
  std::uint32_t code_views_added = 0;  // records given a CodeView record
  std::uint32_t code_ids_filled = 0;   // records given a time stamp, size or checksum
  // Modules that lack something and could not get it, as "module at
  // 0x<base>: <reason>"; the first kMaxIdentityProblems of |problem_count|.
  std::vector<std::string> problems;
  std::uint32_t problem_count = 0;
};

// For each module record of the minidump that |read_dump| reads (a file of
// |dump_size| bytes) that has no CodeView record, or a zero time stamp,
// image size or checksum, reads the PE image at the record's base address
// through |read_memory| (addresses of the dumped process) and writes what it
// finds through |write_dump|: the CodeView record appended at the dump's end
// (4-byte aligned; the RVA reaches 4 GiB, a record past that is left out),
// the module record pointing at it, zero fields filled from the headers.
// What a record has is kept. A module whose headers cannot be read, or
// disagree with a non-zero time stamp or size of its record, is left as it
// is and reported; a module without a debug directory is not a problem.
// The appended bytes are written before the records that point at them.
// True when the module list was read and every write succeeded; false, with
// the reason in |why|, otherwise. Does not log.
bool CompleteModuleIdentities(const ByteReader& read_dump, std::uint64_t dump_size,
                              const ByteWriter& write_dump, const ByteReader& read_memory,
                              ModuleIdentityReport* report, std::string* why);

}  // namespace zq::minidump

#endif  // ZQ_MINIDUMP_MODULE_IDENTITY_H_
