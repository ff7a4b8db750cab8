// Breakpad text symbol files: the MODULE line that opens each, and where a
// file of a module belongs in a symbol directory.
//
// The first line is "MODULE <os> <arch> <debug id> <debug file>", e.g.
//   MODULE Linux x86_64 4C4C2A1B0F5E3D2A1B0C9D8E7F6A5B4C0 zq_crash_demo
// The debug file is the rest of the line and may hold spaces. The layout is
// Breakpad's (its SimpleSymbolSupplier):
//   <debug file>/<DEBUG ID>/<debug file>.sym
// where a debug file ending in ".pdb" (any case) loses that ending first.
#ifndef ZQ_COLLECTOR_SYMBOL_FILE_H_
#define ZQ_COLLECTOR_SYMBOL_FILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zq::collector {

// Most bytes of a MODULE line (its line feed excluded).
inline constexpr std::size_t kMaxModuleLineBytes = 4096;
// Most bytes of a debug file name: the layout's directory of that name and
// its .sym file (4 bytes more) both fit in a file name of 255 bytes.
inline constexpr std::size_t kMaxDebugFileBytes = 251;
// Most hexadecimal digits of a debug id.
inline constexpr std::size_t kMaxDebugIdDigits = 64;
// Most bytes of the os and of the arch.
inline constexpr std::size_t kMaxModuleWordBytes = 64;

// The module a symbol file describes.
struct SymbolModule {
  std::string os;
  std::string arch;
  std::string debug_id;    // uppercase hexadecimal
  std::string debug_file;  // one path component, never "." or ".."
};

// The module named by |first_line| (a trailing CR or LF is ignored); nullopt
// with the reason in |why| when it is no MODULE line: words missing or not
// separated by single spaces, os or arch longer than kMaxModuleWordBytes or
// not printable ASCII, a debug id of 0 or more than kMaxDebugIdDigits
// hexadecimal digits, or a debug file that cannot be a file name (see
// IsDebugFileName).
std::optional<SymbolModule> ParseModuleLine(std::string_view first_line, std::string* why);

// True when |debug_file| can name a directory of the layout: 1 to
// kMaxDebugFileBytes bytes, not "." or "..", without '/', '\\' and control
// characters (NUL and DEL among them).
bool IsDebugFileName(std::string_view debug_file);

// |debug_id| as stack walkers write it when it is 1 to kMaxDebugIdDigits
// hexadecimal digits: a GUID's 32 digits in upper case and the age after
// them in lower case ("…E9B7FF1a"); a shorter id all in upper case.
// nullopt otherwise.
std::optional<std::string> NormalizedDebugId(std::string_view debug_id);

// Where the symbol file of |module| belongs, relative to the symbol
// directory, with '/' between the components. |module| must be valid (as
// ParseModuleLine gives).
std::string SymbolRelativePath(const SymbolModule& module);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SYMBOL_FILE_H_
