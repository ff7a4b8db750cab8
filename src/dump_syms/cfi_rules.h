// Breakpad's STACK CFI rules for x86-64: register names and the postfix
// expressions that say where the caller's registers are.
#ifndef ZQ_DUMP_SYMS_CFI_RULES_H_
#define ZQ_DUMP_SYMS_CFI_RULES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq::dump_syms {

// Breakpad's name of x86-64 DWARF register |number| ("$rbx"; 16, the return
// address column, is ".ra"), empty for registers a walk does not restore.
std::string_view DwarfRegisterName(std::uint32_t number);

// Breakpad's name of the x86-64 register |number| of Windows unwind codes
// (0 RAX, 1 RCX, 2 RDX, 3 RBX, 4 RSP, 5 RBP, 6 RSI, 7 RDI, 8-15 R8-R15).
std::string_view Win64RegisterName(std::uint32_t number);

// "<register> <offset> +": the value of a register plus an offset.
std::string RegisterPlus(std::string_view name, std::int64_t offset);
// ".cfa <offset> +": the CFA plus an offset.
std::string CfaPlus(std::int64_t offset);
// ".cfa <offset> + ^": the value stored at the CFA plus an offset.
std::string AtCfaPlus(std::int64_t offset);

// A set of rules, each "<register>: <expression>", written in the order
// they were set (the CFA first, by convention of the callers).
class CfiRuleSet final {
 public:
  // Sets the rule of |name|, replacing an earlier one.
  void Set(std::string_view name, std::string expression);
  // The rule of |name|, empty when there is none.
  std::string_view Get(std::string_view name) const;
  // The rules as one text: ".cfa: $rsp 8 + .ra: .cfa -8 + ^".
  std::string Text() const;
  // The rules of |next| that differ from this set's, as one text; a
  // register that |next| has no rule for is given its own value ("$rbx: $rbx").
  std::string ChangesTo(const CfiRuleSet& next) const;
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> rules_;
};

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_CFI_RULES_H_
