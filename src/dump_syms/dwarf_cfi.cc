#include "dump_syms/dwarf_cfi.h"

#include <map>

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>
#include <llvm/Support/Casting.h>

#include "dump_syms/cfi_rules.h"

namespace zq::dump_syms {
namespace {

using llvm::dwarf::UnwindLocation;

// The x86-64 DWARF registers a walk restores: RAX to R15 (0-15).
constexpr std::uint32_t kRegisterCount = 16;

// Whether |location| is a memory address to read the value at (LLVM 14
// keeps that flag private; its equality compares it).
bool IsDereferenced(const UnwindLocation& location) {
  switch (location.getLocation()) {
    case UnwindLocation::CFAPlusOffset:
      return location == UnwindLocation::createAtCFAPlusOffset(location.getOffset());
    case UnwindLocation::RegPlusOffset:
      return location == UnwindLocation::createAtRegisterPlusOffset(location.getRegister(), location.getOffset());
    default:
      return false;
  }
}

// The expression of |location| in Breakpad's postfix form, empty when it
// has none (DWARF expressions, constants, unknown registers).
std::string Expression(const UnwindLocation& location) {
  switch (location.getLocation()) {
    case UnwindLocation::CFAPlusOffset:
      return IsDereferenced(location) ? AtCfaPlus(location.getOffset()) : CfaPlus(location.getOffset());
    case UnwindLocation::RegPlusOffset: {
      const std::string_view name = DwarfRegisterName(location.getRegister());
      if (name.empty() || location.getRegister() >= kRegisterCount) return std::string();
      std::string text = RegisterPlus(name, location.getOffset());
      return IsDereferenced(location) ? text + " ^" : text;
    }
    default:
      return std::string();
  }
}

// The rules of one row, false (with |problem|) when a walk could not use them.
bool RowRules(const llvm::dwarf::UnwindRow& row, std::uint64_t return_address_register, CfiRuleSet* rules,
              std::string* problem) {
  const UnwindLocation& cfa = row.getCFAValue();
  if (cfa.getLocation() != UnwindLocation::RegPlusOffset || IsDereferenced(cfa)) {
    *problem = "frame address given by a DWARF expression";
    return false;
  }
  const std::string cfa_rule = Expression(cfa);
  if (cfa_rule.empty()) {
    *problem = "frame address based on register " + std::to_string(cfa.getRegister());
    return false;
  }
  rules->Set(".cfa", cfa_rule);
  const auto& registers = row.getRegisterLocations();
  const auto return_address = registers.getRegisterLocation(static_cast<std::uint32_t>(return_address_register));
  const std::string ra_rule = return_address ? Expression(*return_address) : std::string();
  if (ra_rule.empty()) {
    *problem = "no usable rule for the return address";
    return false;
  }
  rules->Set(".ra", ra_rule);
  for (std::uint32_t r = 0; r < kRegisterCount; ++r) {
    if (r == return_address_register) continue;
    const auto location = registers.getRegisterLocation(r);
    if (!location) continue;
    if (location->getLocation() == UnwindLocation::Same) {
      rules->Set(DwarfRegisterName(r), std::string(DwarfRegisterName(r)));
      continue;
    }
    std::string rule = Expression(*location);
    if (!rule.empty()) rules->Set(DwarfRegisterName(r), std::move(rule));
  }
  return true;
}

bool TranslateFde(const llvm::dwarf::FDE& fde, std::uint64_t load_address, CfiRecord* record,
                  std::string* problem) {
  const llvm::dwarf::CIE* cie = fde.getLinkedCIE();
  if (cie == nullptr) {
    *problem = "FDE without a CIE";
    return false;
  }
  const std::uint64_t start = fde.getInitialLocation();
  const std::uint64_t size = fde.getAddressRange();
  if (start < load_address || size == 0 || start + size < start) {
    *problem = "FDE outside the module";
    return false;
  }
  auto table = llvm::dwarf::UnwindTable::create(&fde);
  if (!table) {
    *problem = llvm::toString(table.takeError());
    return false;
  }
  record->address = start - load_address;
  record->size = size;
  CfiRuleSet previous;
  bool first = true;
  for (const llvm::dwarf::UnwindRow& row : *table) {
    if (!row.hasAddress() || row.getAddress() < start || row.getAddress() >= start + size) continue;
    CfiRuleSet rules;
    if (!RowRules(row, cie->getReturnAddressRegister(), &rules, problem)) {
      if (first) return false;
      // The rows before it hold up to its address: the record ends there.
      record->size = row.getAddress() - start;
      problem->clear();
      return true;
    }
    if (first) {
      record->rules = rules.Text();
      first = false;
    } else {
      record->rows.push_back({row.getAddress() - load_address, previous.ChangesTo(rules)});
    }
    previous = std::move(rules);
  }
  if (first) {
    *problem = "FDE without rows";
    return false;
  }
  return true;
}

// Translates the FDEs of |frame| that do not overlap |taken| (start -> end).
void ReadFrames(const llvm::DWARFDebugFrame& frame, std::uint64_t load_address,
                std::map<std::uint64_t, std::uint64_t>* taken, std::vector<CfiRecord>* out,
                DwarfCfiSummary* summary) {
  const std::map<std::uint64_t, std::uint64_t> before = *taken;
  for (const llvm::dwarf::FrameEntry& entry : frame.entries()) {
    const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
    if (fde == nullptr) continue;
    const std::uint64_t start = fde->getInitialLocation();
    auto next = before.upper_bound(start);
    if (next != before.begin() && std::prev(next)->second > start) continue;
    if (next != before.end() && next->first < start + fde->getAddressRange()) continue;
    CfiRecord record;
    std::string problem;
    if (TranslateFde(*fde, load_address, &record, &problem)) {
      taken->emplace(start, start + fde->getAddressRange());
      out->push_back(std::move(record));
      ++summary->functions;
    } else if (summary->refused++ == 0) {
      summary->first_problem = problem;
    }
  }
}

}  // namespace

DwarfCfiSummary ReadDwarfCfi(llvm::DWARFContext& context, std::uint64_t load_address,
                             std::vector<CfiRecord>* out) {
  DwarfCfiSummary summary;
  std::map<std::uint64_t, std::uint64_t> taken;
  for (bool eh : {true, false}) {
    auto frame = eh ? context.getEHFrame() : context.getDebugFrame();
    if (!frame) {
      if (summary.refused++ == 0) summary.first_problem = llvm::toString(frame.takeError());
      continue;
    }
    if (*frame != nullptr) ReadFrames(**frame, load_address, &taken, out, &summary);
  }
  return summary;
}

}  // namespace zq::dump_syms
