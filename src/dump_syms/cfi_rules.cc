/*
 * Turns register numbers and offsets into the text of STACK CFI rules and keeps sets of such
 * rules. The name lookups and expression helpers supply the pieces that callers pass to Set. Text
 * then writes a whole set, and ChangesTo only what differs between one set and the next. An empty
 * expression counts as no rule throughout.
 */
#include "dump_syms/cfi_rules.h"

#include <array>

namespace zq::dump_syms {
namespace {

// The index is the register number, and the two tables differ in order: 1 is $rdx here but $rcx in
// the Windows table.
constexpr std::array<std::string_view, 17> kDwarfNames = {
    "$rax", "$rdx", "$rcx", "$rbx", "$rsi", "$rdi", "$rbp", "$rsp", "$r8",
    "$r9",  "$r10", "$r11", "$r12", "$r13", "$r14", "$r15", ".ra"};
constexpr std::array<std::string_view, 16> kWin64Names = {
    "$rax", "$rcx", "$rdx", "$rbx", "$rsp", "$rbp", "$rsi", "$rdi",
    "$r8",  "$r9",  "$r10", "$r11", "$r12", "$r13", "$r14", "$r15"};

std::string WithOffset(std::string_view base, std::int64_t offset) {
  return std::string(base) + " " + std::to_string(offset) + " +";
}

}  // namespace

std::string_view DwarfRegisterName(std::uint32_t number) {
  return number < kDwarfNames.size() ? kDwarfNames[number] : std::string_view();
}

std::string_view Win64RegisterName(std::uint32_t number) {
  return number < kWin64Names.size() ? kWin64Names[number] : std::string_view();
}

std::string RegisterPlus(std::string_view name, std::int64_t offset) { return WithOffset(name, offset); }
std::string CfaPlus(std::int64_t offset) { return WithOffset(".cfa", offset); }
std::string AtCfaPlus(std::int64_t offset) { return WithOffset(".cfa", offset) + " ^"; }

// A replaced rule keeps its place, so the order of first setting decides the order of the text.
void CfiRuleSet::Set(std::string_view name, std::string expression) {
  for (auto& [rule_name, rule] : rules_) {
    if (rule_name == name) {
      rule = std::move(expression);
      return;
    }
  }
  rules_.emplace_back(std::string(name), std::move(expression));
}

// The view points into rules_, so it must not be used after a later Set.
std::string_view CfiRuleSet::Get(std::string_view name) const {
  for (const auto& [rule_name, rule] : rules_) {
    if (rule_name == name) return rule;
  }
  return {};
}

std::string CfiRuleSet::Text() const {
  std::string text;
  for (const auto& [name, rule] : rules_) {
    if (!text.empty()) text += ' ';
    text += name + ": " + rule;
  }
  return text;
}

std::string CfiRuleSet::ChangesTo(const CfiRuleSet& next) const {
  std::string text;
  for (const auto& [name, rule] : next.rules_) {
    // A rule that this set lacks compares as empty, so a new one is written out.
    if (Get(name) == rule) continue;
    if (!text.empty()) text += ' ';
    text += name + ": " + rule;
  }
  // A register whose rule ends holds its own value again.
  for (const auto& [name, rule] : rules_) {
    if (!next.Get(name).empty()) continue;
    if (!text.empty()) text += ' ';
    text += name + ": " + name;
  }
  return text;
}

}  // namespace zq::dump_syms
