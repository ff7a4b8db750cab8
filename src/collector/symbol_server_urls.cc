/*
 * Builds the download addresses to try for one module, and splits a list of debuginfod servers
 * into single addresses. A module's ids and names are checked first, and a module that fails gets
 * an empty list rather than an error. What passes is joined to the server's address, each
 * component percent-encoded on its own, so a '/' inside a name cannot add a path level.
 */
#include "collector/symbol_server_urls.h"

#include <algorithm>
#include <cctype>

#include "collector/symbol_file.h"

namespace zq::collector {
namespace {

std::string Join(std::string_view server, std::initializer_list<std::string_view> components) {
  std::string url(server);
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const std::string_view component : components) url += "/" + PercentEncodePathComponent(component);
  return url;
}

bool EndsWithPdb(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".pdb";
}

bool IsHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

std::string PercentEncodePathComponent(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // High four bits first, then the low four: a space (0x20) becomes %20 and '+' (0x2b) becomes
      // %2B.
      encoded += kDigits[c >> 4];
      encoded += kDigits[c & 15];
    }
  }
  return encoded;
}

std::vector<SymbolSource> SymbolServerSources(std::string_view server, const DumpModuleId& module) {
  std::vector<SymbolSource> sources;
  const auto debug_id = NormalizedDebugId(module.debug_id);
  if (!debug_id || !IsDebugFileName(module.debug_file)) return sources;
  std::string sym_name = module.debug_file;
  if (EndsWithPdb(sym_name)) sym_name.resize(sym_name.size() - 4);
  sources.push_back({SymbolSource::Form::kSymbolFile, Join(server, {module.debug_file, *debug_id, sym_name + ".sym"}), {}});
  // A PDB is converted together with its PE image, so this source is offered only when both
  // addresses can be built. It comes second, after the text file that needs no conversion.
  if (module.kind == DumpModuleId::Kind::kPe && EndsWithPdb(module.debug_file) && IsHex(module.code_id) &&
      IsDebugFileName(module.code_file)) {
    sources.push_back({SymbolSource::Form::kPdb, Join(server, {module.debug_file, *debug_id, module.debug_file}),
                       Join(server, {module.code_file, module.code_id, module.code_file})});
  }
  return sources;
}

std::vector<SymbolSource> DebuginfodSources(std::string_view server, const DumpModuleId& module) {
  if (module.kind != DumpModuleId::Kind::kElf || !IsHex(module.code_id)) return {};
  std::string build_id = module.code_id;
  // Build ids are requested in lower case whatever case the dump's id came in.
  std::transform(build_id.begin(), build_id.end(), build_id.begin(), [](unsigned char c) { return std::tolower(c); });
  return {{SymbolSource::Form::kElf, Join(server, {"buildid", build_id, "debuginfo"}), {}},
          {SymbolSource::Form::kElf, Join(server, {"buildid", build_id, "executable"}), {}}};
}

std::vector<std::string> ParseDebuginfodUrls(std::string_view value) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  while (start < value.size()) {
    // Separators in a row give an empty piece, which fails the scheme test below. For the last
    // piece |end| becomes the size, so |start| passes it and the loop ends.
    std::size_t end = value.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view url = value.substr(start, end - start);
    if (url.starts_with("http://") || url.starts_with("https://")) servers.emplace_back(url);
    start = end + 1;
  }
  return servers;
}

}  // namespace zq::collector
