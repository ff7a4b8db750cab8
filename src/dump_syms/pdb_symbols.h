// FUNC, line, INLINE, INLINE_ORIGIN and PUBLIC records from a PDB (the
// debugging information of MSVC, clang-cl and lld-linked PE images), read
// with LLVM's native PDB reader.
#ifndef ZQ_DUMP_SYMS_PDB_SYMBOLS_H_
#define ZQ_DUMP_SYMS_PDB_SYMBOLS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "dump_syms/dump_options.h"
#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {

// The identity of a PDB, which the CodeView record of its PE image repeats.
struct PdbIdentity {
  std::array<std::uint8_t, 16> guid{};  // as stored: Data1-3 little-endian
  std::uint32_t age = 0;
};

// Reads the identity of the PDB at |path|. False with |error| when it is no
// readable PDB.
bool ReadPdbIdentity(const std::string& path, PdbIdentity* identity, std::string* error);

// Appends to |module| the functions of each compiland of the PDB at |path|
// (names as the PDB gives them, with their line records and, with
// |inlines|, their inlined calls: the call site is the line of the caller at
// the call's first byte) and its public code symbols (demangled).
// Addresses are RVAs. Damaged parts are skipped and counted in a warning.
// False with |error| when the file is no readable PDB.
bool ReadPdbSymbols(const std::string& path, bool inlines, SymbolModule* module, Diagnostics* diagnostics,
                    std::string* error);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_PDB_SYMBOLS_H_
