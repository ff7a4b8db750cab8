// The symbol records of an x86-64 ELF file: its build id, symbol tables,
// DWARF (its own or a separate debug file's) and .eh_frame/.debug_frame.
#ifndef ZQ_DUMP_SYMS_ELF_MODULE_H_
#define ZQ_DUMP_SYMS_ELF_MODULE_H_

#include <string>

#include "dump_syms/dump_options.h"
#include "dump_syms/object_file.h"
#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {

// Fills |module| from the ELF file |binary| as |options| ask. MODULE: the
// build id in Breakpad's form and the file's name (that of the file a link
// points to, as dumps name modules; |options.module_name| when given); INFO
// CODE_ID: the whole build id. Without DWARF in the file,
// the separate debug file is used (given, or found by build id or
// .gnu_debuglink, and only when its build id or checksum matches). What is
// missing (build id, debug information, call frame information) is a
// warning in |diagnostics|. False with |error| when the file is not an
// x86-64 ELF file, or the debug file it was given does not fit it.
bool ReadElfModule(const DumpOptions& options, const OpenedObject& binary, SymbolModule* module,
                   Diagnostics* diagnostics, std::string* error);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_ELF_MODULE_H_
