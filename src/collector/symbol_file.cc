/*
 * Turns the opening line of a symbol file into a checked module record, and derives from such a
 * record the relative path where the file is kept. Parsing consumes the line from the left, word
 * by word, and puts the pieces through the name and id checks that other code also calls directly.
 * The path builder checks nothing itself, so it relies on those checks having passed.
 */
#include "collector/symbol_file.h"

#include <algorithm>
#include <cctype>

namespace zq::collector {
namespace {

constexpr std::string_view kModuleWord = "MODULE ";

bool IsModuleWord(std::string_view word) {
  // Bytes from 0x80 up fail either way: a signed char makes them negative, an unsigned one puts
  // them above 0x7e.
  return !word.empty() && word.size() <= kMaxModuleWordBytes &&
         std::all_of(word.begin(), word.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The text of |line| up to its next space, removed from |line| with that
// space; nullopt when no space follows.
std::optional<std::string_view> TakeWord(std::string_view* line) {
  const auto space = line->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view word = line->substr(0, space);
  line->remove_prefix(space + 1);
  return word;
}

}  // namespace

bool IsDebugFileName(std::string_view debug_file) {
  return !debug_file.empty() && debug_file.size() <= kMaxDebugFileBytes && debug_file != "." &&
         debug_file != ".." && std::none_of(debug_file.begin(), debug_file.end(), [](char c) {
           // Without the cast, a signed char would put bytes from 0x80 up below 0x20 and UTF-8
           // names would be refused.
           const auto byte = static_cast<unsigned char>(c);
           return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
         });
}

std::optional<std::string> NormalizedDebugId(std::string_view debug_id) {
  if (debug_id.empty() || debug_id.size() > kMaxDebugIdDigits ||
      !std::all_of(debug_id.begin(), debug_id.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  constexpr std::size_t kGuidDigits = 32;
  std::string id(debug_id);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    // The position decides the case: 32 digits followed by 1A end in 1a, while a 20-digit id is
    // upper case throughout. Two spellings of one id therefore give the same directory name.
    id[i] = static_cast<char>(i < kGuidDigits || id.size() <= kGuidDigits ? std::toupper(c) : std::tolower(c));
  }
  return id;
}

std::optional<SymbolModule> ParseModuleLine(std::string_view first_line, std::string* why) {
  const auto refuse = [&](std::string text) -> std::optional<SymbolModule> {
    *why = std::move(text);
    return std::nullopt;
  };
  std::string_view line = first_line;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kMaxModuleLineBytes) {
    return refuse("the MODULE line is longer than " + std::to_string(kMaxModuleLineBytes >> 10) + " KiB");
  }
  if (!line.starts_with(kModuleWord)) return refuse("the first line is not a MODULE line");
  line.remove_prefix(kModuleWord.size());
  SymbolModule module;
  const auto os = TakeWord(&line);
  // Each word is taken only if the one before it was, so the single test of |id| covers all three.
  // Two spaces in a row yield an empty word, which the checks below refuse.
  const auto arch = os ? TakeWord(&line) : std::nullopt;
  const auto id = arch ? TakeWord(&line) : std::nullopt;
  if (!id) return refuse("the MODULE line lacks its os, arch, debug id or debug file");
  if (!IsModuleWord(*os) || !IsModuleWord(*arch)) {
    return refuse("the MODULE line's os or arch is empty, too long or not printable ASCII");
  }
  auto debug_id = NormalizedDebugId(*id);
  if (!debug_id) {
    return refuse("the MODULE line's debug id is not 1 to " + std::to_string(kMaxDebugIdDigits) +
                  " hexadecimal digits");
  }
  if (!IsDebugFileName(line)) {
    return refuse("the MODULE line's debug file is empty, longer than " +
                  std::to_string(kMaxDebugFileBytes) +
                  " bytes, \".\", \"..\", or holds '/', '\\' or control characters");
  }
  module.os = *os;
  module.arch = *arch;
  module.debug_id = std::move(*debug_id);
  module.debug_file = line;
  return module;
}

std::string SymbolRelativePath(const SymbolModule& module) {
  std::string_view name = module.debug_file;
  // A name that is just ".pdb" keeps it, since removing it would leave nothing before ".sym";
  // "a.PDB" gives "a.PDB/<id>/a.sym".
  if (name.size() > 4) {
    std::string ending(name.substr(name.size() - 4));
    for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ending == ".pdb") name.remove_suffix(4);
  }
  return module.debug_file + "/" + module.debug_id + "/" + std::string(name) + ".sym";
}

}  // namespace zq::collector
