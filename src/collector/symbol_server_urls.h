// Where symbol servers keep what a module's symbols are made from:
//   Breakpad layout         <server>/<debug file>/<DEBUG ID>/<debug file minus .pdb>.sym
//   Windows symbol server   <server>/<pdb name>/<GUID+AGE>/<pdb name>
//                           <server>/<code file>/<TIMESTAMP+SIZE>/<code file>
//   debuginfod              <server>/buildid/<build id>/debuginfo, else /executable
// Names and ids come from dumps, which are untrusted: each goes into the URL
// as one percent-encoded path component, and names that could not be a file
// name give no URL.
#ifndef ZQ_COLLECTOR_SYMBOL_SERVER_URLS_H_
#define ZQ_COLLECTOR_SYMBOL_SERVER_URLS_H_

#include <string>
#include <string_view>
#include <vector>

#include "collector/dump_module_ids.h"

namespace zq::collector {

// What one download gives and how it becomes a symbol file.
struct SymbolSource {
  enum class Form {
    kSymbolFile,  // a Breakpad text symbol file, stored as it is
    kPdb,         // a PDB: converted together with the PE (|companion_url|)
    kElf,         // an ELF debug file or executable: converted alone
  };
  Form form = Form::kSymbolFile;
  std::string url;
  std::string companion_url;  // kPdb: the PE image
};

// |text| with every byte but unreserved ones (RFC 3986 §2.3) as %XX.
std::string PercentEncodePathComponent(std::string_view text);

// The places of |module| on the symbol server |server| (either layout), in
// the order to try them; none when the module lacks the ids they need.
std::vector<SymbolSource> SymbolServerSources(std::string_view server, const DumpModuleId& module);

// The places of |module| (an ELF module with its build id) on the debuginfod
// server |server|.
std::vector<SymbolSource> DebuginfodSources(std::string_view server, const DumpModuleId& module);

// The servers of a DEBUGINFOD_URLS value: separated by spaces, only http and
// https ones.
std::vector<std::string> ParseDebuginfodUrls(std::string_view value);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SYMBOL_SERVER_URLS_H_
