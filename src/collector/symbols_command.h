// zq_crash_symbols: sends the Breakpad symbol files of a release's binaries
// to a collector, only those it lacks.
//
//   zq_crash_symbols upload --url URL [--token-file FILE] [--dump-syms PATH]
//                           [--max-symbol-mib N] PATH...
//
// Each PATH is a file or a folder walked in full (symbolic links are not
// followed). ELF executables and shared objects and PE images are read by
// zq_dump_syms (first their MODULE line alone, then, for the modules the
// collector asks for, the whole file); Breakpad symbol files (.sym) are sent
// as they are. The collector is asked once which modules it lacks (POST
// /symbols/missing), then each missing file is sent to POST /symbols, with a
// progress line for each. Exit code 0 when every module is there afterwards,
// 1 when any failed, 2 on a bad command line or a token file that is not
// private.
#ifndef ZQ_COLLECTOR_SYMBOLS_COMMAND_H_
#define ZQ_COLLECTOR_SYMBOLS_COMMAND_H_

#include <cstdio>
#include <string>
#include <vector>

namespace zq::collector {

// The command with |arguments| (argument 0 excluded); progress and the
// summary go to |out|, failures to |err|.
int SymbolsCommandMain(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SYMBOLS_COMMAND_H_
