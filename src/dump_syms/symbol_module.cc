/*
 * Gives each distinct name an index that stays valid: the map remembers where a name sits in its
 * vector, so both may grow only through these methods.
 */
#include "dump_syms/symbol_module.h"

namespace zq::dump_syms {
namespace {

std::uint32_t Intern(std::string_view name, std::vector<std::string>* names,
                     std::unordered_map<std::string, std::uint32_t>* index) {
  // The size before the append is the new name's index; a known name keeps its old one.
  const auto [it, added] = index->try_emplace(std::string(name), static_cast<std::uint32_t>(names->size()));
  if (added) names->emplace_back(name);
  return it->second;
}

}  // namespace

std::uint32_t SymbolModule::InternFile(std::string_view name) {
  return Intern(name, &files, &file_index_);
}

std::uint32_t SymbolModule::InternInlineOrigin(std::string_view name) {
  return Intern(name, &inline_origins, &origin_index_);
}

}  // namespace zq::dump_syms
