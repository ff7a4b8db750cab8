// The symbol records of an x86-64 PE image: its CodeView record and code
// id, its PDB or its DWARF (mingw-w64), its exports and COFF symbols, and
// its unwind information (.pdata/.xdata, and DWARF call frames).
#ifndef ZQ_DUMP_SYMS_PE_MODULE_H_
#define ZQ_DUMP_SYMS_PE_MODULE_H_

#include <string>

#include "dump_syms/dump_options.h"
#include "dump_syms/object_file.h"
#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {

// Fills |module| from the PE image |binary| as |options| ask. MODULE: the
// PDB's file name, GUID and age from the image's CodeView record; INFO
// CODE_ID: TimeDateStamp and SizeOfImage, and the image's file name. The
// functions are those of its PDB (the one given, else the one the record
// names, else <name>.pdb beside the image, used only when its GUID is the
// record's) and of its own DWARF. What is missing (a CodeView record, debug
// information) is a warning in |diagnostics|. False with |error| when the
// file is not an x86-64 PE image, or the PDB it was given does not fit it.
bool ReadPeModule(const DumpOptions& options, const OpenedObject& binary, SymbolModule* module,
                  Diagnostics* diagnostics, std::string* error);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_PE_MODULE_H_
