// The identifiers by which stack walkers and symbol servers find a module's
// symbol file, in Breakpad's text forms.
#ifndef ZQ_DUMP_SYMS_MODULE_ID_H_
#define ZQ_DUMP_SYMS_MODULE_ID_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zq::dump_syms {

// The debug id of a PE module from its CodeView record: the GUID's fields
// as numbers (Data1, Data2, Data3 little-endian in |guid|), then its eight
// bytes, upper-case hex, then |age| in lower-case hex, as stack walkers and
// symbol servers write it ("5A9832E5287241C1838ED98914E9B7FF1a" for age 26).
std::string PeDebugId(std::span<const std::uint8_t, 16> guid, std::uint32_t age);

// The code id of a PE module, as symbol servers file executables:
// TimeDateStamp in eight upper-case hex digits, then SizeOfImage in
// lower-case hex ("5F3C2A1B1d000").
std::string PeCodeId(std::uint32_t time_date_stamp, std::uint32_t size_of_image);

// The debug id of an ELF module from its GNU build id: the first 16 bytes
// (zero-padded when shorter) read as a GUID like PeDebugId, age 0.
std::string ElfDebugId(std::span<const std::uint8_t> build_id);

// The code id of an ELF module: its whole build id in upper-case hex.
std::string ElfCodeId(std::span<const std::uint8_t> build_id);

// The identifier of an ELF file without a build id, as Breakpad makes it:
// the first 4096 bytes of its text section folded by XOR into 16 bytes.
std::string ElfTextHashDebugId(std::span<const std::uint8_t> text);

// The last component of |path|, which may use '/' or '\' between names.
std::string_view BaseName(std::string_view path);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_MODULE_ID_H_
