// zq_dump_syms: writes the Breakpad text symbol file of an ELF file, or of a
// PE image with its PDB or DWARF, for stack walkers and crash servers.
#ifndef ZQ_DUMP_SYMS_DUMP_SYMS_H_
#define ZQ_DUMP_SYMS_DUMP_SYMS_H_

#include <ostream>
#include <string>
#include <vector>

#include "dump_syms/dump_options.h"
#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {

// Reads the module that |options| name into |module|. False with |error|
// when it cannot: an unreadable or unsupported file, a debug file that does
// not belong to it. What it reads but finds missing goes to |diagnostics|.
bool ReadModule(const DumpOptions& options, SymbolModule* module, Diagnostics* diagnostics, std::string* error);

// Exit codes of the tool.
inline constexpr int kDumpOk = 0;
inline constexpr int kDumpFailed = 1;  // an unreadable or unsupported input, an unwritable output
inline constexpr int kDumpUsage = 2;   // a bad command line

// Runs the tool on |arguments| (argument 0 is the program): the symbol file
// to |out| (or to the file of -o, created new with mode 0600), warnings and
// errors to |err|, one line each. Returns one of the exit codes above.
int DumpSymsMain(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_DUMP_SYMS_H_
