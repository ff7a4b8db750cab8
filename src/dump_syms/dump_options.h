// What zq_dump_syms is asked to read, and the warnings a reading gathers.
#ifndef ZQ_DUMP_SYMS_DUMP_OPTIONS_H_
#define ZQ_DUMP_SYMS_DUMP_OPTIONS_H_

#include <string>
#include <vector>

namespace zq::dump_syms {

struct DumpOptions {
  // The module: an ELF file (executable, shared library or separate debug
  // file) or a PE image (.exe, .dll).
  std::string binary;
  // PE: its PDB; ELF: its separate debug file. Empty: looked for (the PDB
  // that the CodeView record names, then the one beside the image; the
  // debug file by build id under |debug_dirs|, then by .gnu_debuglink).
  std::string debug_file;
  // Where separate ELF debug files are looked for.
  std::vector<std::string> debug_dirs = {"/usr/lib/debug"};
  // ELF: the file name written in the MODULE line instead of the binary's
  // own (a debug file named by its build id stands for "libc.so.6").
  std::string module_name;
  bool cfi = true;          // STACK CFI records
  bool inlines = true;      // INLINE and INLINE_ORIGIN records
  bool header_only = false; // the MODULE and INFO lines only
};

// Warnings of one reading, in the order they came up.
struct Diagnostics {
  std::vector<std::string> warnings;
  void Warn(std::string text) { warnings.push_back(std::move(text)); }
};

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_DUMP_OPTIONS_H_
