/*
 * Turns DWARF call frame information into Breakpad CFI records. ReadDwarfCfi takes .eh_frame and
 * then .debug_frame, ReadFrames picks the FDEs that the earlier section did not cover, and
 * TranslateFde builds one record from each. For that a FrameMachine runs the CIE's program first
 * and the FDE's after it, and passes the rules in force to a callback when the address moves on
 * and at the end. RowRules puts them into Breakpad's terms, and the callback stores the first row
 * whole and later ones as changes. A row that cannot be translated ends its record, while rows
 * before it are kept.
 */
#include "dump_syms/dwarf_cfi.h"

#include <functional>
#include <map>
#include <optional>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>
#include <llvm/Support/Casting.h>

#include "dump_syms/cfi_rules.h"
#include "dump_syms/object_file.h"

// LLVM parses the call frame instructions; the rows are computed here, as
// DWARF 5 section 6.4 says. (LLVM 14's own UnwindTable forgets the CFA rule
// across DW_CFA_remember_state and DW_CFA_restore_state, which every
// function with an early return uses.)
namespace zq::dump_syms {
namespace {

namespace dwarf = llvm::dwarf;
using llvm::dwarf::CFIProgram;

// The x86-64 DWARF registers a walk restores: RAX to R15 (0-15).
constexpr std::uint32_t kRegisterCount = 16;
// Remembered states deeper than this end the record.
constexpr std::size_t kMaxRememberedStates = 64;

// How to find one register's value in the caller.
struct Rule {
  // kUnusable marks a register given by a DWARF expression, which has no translation here;
  // kUndefined means the caller's value is lost.
  enum Kind { kUndefined, kSame, kAtCfa, kIsCfa, kRegister, kUnusable } kind = kUndefined;
  std::int64_t offset = 0;  // kAtCfa, kIsCfa
  std::uint32_t reg = 0;    // kRegister
};

// The rules in force at one address.
struct FrameRules {
  bool cfa_usable = false;
  std::uint32_t cfa_register = 0;
  std::int64_t cfa_offset = 0;
  std::map<std::uint32_t, Rule> registers;
};

enum class RowStatus { kUsable, kUnusable, kEndOfStack };

// The rules of one row in Breakpad's terms.
RowStatus RowRules(const FrameRules& frame, std::uint64_t return_address_register, CfiRuleSet* rules,
                   std::string* problem) {
  if (!frame.cfa_usable) {
    *problem = "frame address given by a DWARF expression";
    return RowStatus::kUnusable;
  }
  const std::string_view cfa_base = DwarfRegisterName(frame.cfa_register);
  if (frame.cfa_register >= kRegisterCount || cfa_base.empty()) {
    *problem = "frame address based on register " + std::to_string(frame.cfa_register);
    return RowStatus::kUnusable;
  }
  // On entry to a usual x86-64 function the CFA is the stack pointer plus 8, with the return
  // address at CFA - 8; after one push it is the stack pointer plus 16.
  rules->Set(".cfa", RegisterPlus(cfa_base, frame.cfa_offset));
  // An empty text means that the rule cannot be written. That makes the row unusable for the
  // return address, and merely leaves out another register.
  auto expression = [](const Rule& rule) -> std::string {
    switch (rule.kind) {
      case Rule::kAtCfa:
        return AtCfaPlus(rule.offset);
      case Rule::kIsCfa:
        return CfaPlus(rule.offset);
      case Rule::kRegister:
        return rule.reg < kRegisterCount ? std::string(DwarfRegisterName(rule.reg)) : std::string();
      default:
        return std::string();
    }
  };
  auto ra = frame.registers.find(static_cast<std::uint32_t>(return_address_register));
  if (ra == frame.registers.end() || ra->second.kind == Rule::kUndefined) {
    return RowStatus::kEndOfStack;  // the outermost frame (_start, a thread's entry)
  }
  const std::string ra_rule = expression(ra->second);
  if (ra_rule.empty()) {
    *problem = "no usable rule for the return address";
    return RowStatus::kUnusable;
  }
  rules->Set(".ra", ra_rule);
  for (const auto& [number, rule] : frame.registers) {
    // The return address has its .ra rule already, and registers from 16 up are not among those a
    // walk restores.
    if (number >= kRegisterCount || number == return_address_register) continue;
    const std::string_view name = DwarfRegisterName(number);
    if (rule.kind == Rule::kSame) {
      // Written out as the register itself, because later rows in Breakpad's format state only
      // changes and this one must be able to replace an earlier saved place.
      rules->Set(name, std::string(name));
    } else if (std::string text = expression(rule); !text.empty()) {
      rules->Set(name, std::move(text));
    }
  }
  return RowStatus::kUsable;
}

// Runs call frame programs and hands each row to a callback.
class FrameMachine final {
 public:
  // |emit| gets each row's address and rules; it returns false to stop.
  using Emit = std::function<bool(std::uint64_t, const FrameRules&)>;

  FrameMachine(std::uint64_t start, std::uint64_t end) : address_(start), end_(end) {}

  // Runs the CIE's initial instructions: the rules that DW_CFA_restore
  // returns to.
  bool RunInitial(const CFIProgram& program, std::string* problem) {
    if (!Run(program, nullptr, problem)) return false;
    // A copy is kept while |rules_| stays as it is, so the FDE's program starts from the CIE's
    // rules and DW_CFA_restore can still find them.
    initial_ = rules_;
    return true;
  }
  // Runs the FDE's instructions, emitting a row at each advance and the last
  // one at the end. False with |problem| when an instruction cannot be run.
  bool RunRows(const CFIProgram& program, const Emit& emit, std::string* problem) {
    if (!Run(program, &emit, problem)) return false;
    // No advance follows the last row, so it is emitted here. After a stop asked for by |emit|,
    // address and rules are unchanged and the second call gives the same answer.
    if (address_ < end_) emit(address_, rules_);
    return true;
  }

 private:
  bool Run(const CFIProgram& program, const Emit* emit, std::string* problem) {
    for (const CFIProgram::Instruction& instruction : program) {
      if (!Step(program, instruction, emit, problem)) return false;
      // A stop is no failure: |emit| wants no more rows, or the program has run past |end_|.
      if (stopped_) return true;
    }
    return true;
  }

  bool Step(const CFIProgram& program, const CFIProgram::Instruction& instruction, const Emit* emit,
            std::string* problem) {
    auto unsigned_operand = [&](std::uint32_t index, std::uint64_t* value) {
      auto result = instruction.getOperandAsUnsigned(program, index);
      if (!result) {
        *problem = ErrorText(result.takeError());
        return false;
      }
      *value = *result;
      return true;
    };
    auto signed_operand = [&](std::uint32_t index, std::int64_t* value) {
      // LLVM multiplies factored operands by the CIE's alignment factors, so offsets arrive in
      // bytes: with a data factor of -8, a stored 2 reads as -16.
      auto result = instruction.getOperandAsSigned(program, index);
      if (!result) {
        *problem = ErrorText(result.takeError());
        return false;
      }
      *value = *result;
      return true;
    };
    std::uint64_t reg = 0;
    std::uint64_t other = 0;
    std::int64_t offset = 0;
    switch (instruction.Opcode) {
      case dwarf::DW_CFA_nop:
      case dwarf::DW_CFA_GNU_args_size:
        return true;
      case dwarf::DW_CFA_advance_loc:
      case dwarf::DW_CFA_advance_loc1:
      case dwarf::DW_CFA_advance_loc2:
      case dwarf::DW_CFA_advance_loc4:
        if (!unsigned_operand(0, &other)) return false;
        return MoveTo(address_ + other, emit);
      case dwarf::DW_CFA_set_loc:
        if (!unsigned_operand(0, &other)) return false;
        if (other < address_) {
          *problem = "DW_CFA_set_loc moves backwards";
          return false;
        }
        return MoveTo(other, emit);
      case dwarf::DW_CFA_offset:
      case dwarf::DW_CFA_offset_extended:
      case dwarf::DW_CFA_offset_extended_sf:
        if (!unsigned_operand(0, &reg) || !signed_operand(1, &offset)) return false;
        return Set(reg, {Rule::kAtCfa, offset, 0});
      case dwarf::DW_CFA_val_offset:
      case dwarf::DW_CFA_val_offset_sf:
        if (!unsigned_operand(0, &reg) || !signed_operand(1, &offset)) return false;
        return Set(reg, {Rule::kIsCfa, offset, 0});
      case dwarf::DW_CFA_restore:
      case dwarf::DW_CFA_restore_extended: {
        if (!unsigned_operand(0, &reg)) return false;
        auto initial = initial_.registers.find(static_cast<std::uint32_t>(reg));
        if (initial != initial_.registers.end()) return Set(reg, initial->second);
        rules_.registers.erase(static_cast<std::uint32_t>(reg));
        return true;
      }
      case dwarf::DW_CFA_undefined:
        if (!unsigned_operand(0, &reg)) return false;
        return Set(reg, {Rule::kUndefined, 0, 0});
      case dwarf::DW_CFA_same_value:
        if (!unsigned_operand(0, &reg)) return false;
        return Set(reg, {Rule::kSame, 0, 0});
      case dwarf::DW_CFA_register:
        if (!unsigned_operand(0, &reg) || !unsigned_operand(1, &other)) return false;
        return Set(reg, {Rule::kRegister, 0, static_cast<std::uint32_t>(other)});
      case dwarf::DW_CFA_expression:
      case dwarf::DW_CFA_val_expression:
        if (!unsigned_operand(0, &reg)) return false;
        // The program goes on: only this register loses its rule, unless it is the return address,
        // whose row then cannot be used.
        return Set(reg, {Rule::kUnusable, 0, 0});
      case dwarf::DW_CFA_remember_state:
        if (remembered_.size() >= kMaxRememberedStates) {
          *problem = "more than " + std::to_string(kMaxRememberedStates) + " remembered states";
          return false;
        }
        // The copy holds the CFA rule as well as the registers, so the code after an early return
        // gets back the CFA it had before that return's epilogue.
        remembered_.push_back(rules_);
        return true;
      case dwarf::DW_CFA_restore_state:
        if (remembered_.empty()) {
          *problem = "DW_CFA_restore_state without a remembered state";
          return false;
        }
        rules_ = std::move(remembered_.back());
        remembered_.pop_back();
        return true;
      case dwarf::DW_CFA_def_cfa:
      case dwarf::DW_CFA_def_cfa_sf:
        if (!unsigned_operand(0, &reg) || !signed_operand(1, &offset)) return false;
        rules_.cfa_usable = true;
        rules_.cfa_register = static_cast<std::uint32_t>(reg);
        rules_.cfa_offset = offset;
        return true;
      case dwarf::DW_CFA_def_cfa_register:
        if (!unsigned_operand(0, &reg)) return false;
        // The offset is kept: after push %rbp and mov %rsp,%rbp it stays 16, and the CFA becomes
        // %rbp plus 16.
        rules_.cfa_register = static_cast<std::uint32_t>(reg);
        return true;
      case dwarf::DW_CFA_def_cfa_offset:
      case dwarf::DW_CFA_def_cfa_offset_sf:
        if (!signed_operand(0, &offset)) return false;
        rules_.cfa_offset = offset;
        return true;
      case dwarf::DW_CFA_def_cfa_expression:
        rules_.cfa_usable = false;
        return true;
      default:
        *problem = "call frame instruction " + std::to_string(instruction.Opcode) + " of another architecture";
        return false;
    }
  }

  bool MoveTo(std::uint64_t address, const Emit* emit) {
    if (emit == nullptr) return true;  // the CIE's instructions have no place
    // The rules gathered so far hold from |address_| up to the new address, so that row goes out
    // before the move. An advance of zero emits nothing, and the rules on both sides of it fall
    // into one row.
    if (address > address_) {
      if (address_ >= end_ || !(*emit)(address_, rules_)) {
        stopped_ = true;
        return true;
      }
      address_ = address;
    }
    return true;
  }

  bool Set(std::uint64_t reg, const Rule& rule) {
    rules_.registers[static_cast<std::uint32_t>(reg)] = rule;
    return true;
  }

  std::uint64_t address_;
  std::uint64_t end_;
  bool stopped_ = false;
  FrameRules rules_;
  FrameRules initial_;
  std::vector<FrameRules> remembered_;
};

// False with an empty |problem| means that the function starts as an outermost frame, which gets
// no record and is not counted as refused.
bool TranslateFde(const llvm::dwarf::FDE& fde, std::uint64_t load_address, CfiRecord* record,
                  std::string* problem) {
  const llvm::dwarf::CIE* cie = fde.getLinkedCIE();
  if (cie == nullptr) {
    *problem = "FDE without a CIE";
    return false;
  }
  const std::uint64_t start = fde.getInitialLocation();
  const std::uint64_t size = fde.getAddressRange();
  // The first test keeps the subtraction below from wrapping, and the last one catches an end past
  // the address space.
  if (start < load_address || size == 0 || start + size < start) {
    *problem = "FDE outside the module";
    return false;
  }
  record->address = start - load_address;
  record->size = size;
  FrameMachine machine(start, start + size);
  if (!machine.RunInitial(cie->cfis(), problem)) return false;
  CfiRuleSet previous;
  bool first = true;
  bool usable = true;
  const auto emit = [&](std::uint64_t address, const FrameRules& frame) {
    CfiRuleSet rules;
    const RowStatus status = RowRules(frame, cie->getReturnAddressRegister(), &rules, problem);
    if (status != RowStatus::kUsable) {
      // The rows before this one hold up to its address: the record ends there.
      if (first) {
        usable = false;
        if (status == RowStatus::kEndOfStack) problem->clear();
      } else {
        // With a start of 0x1000 and a bad row at 0x1030, the record shrinks to 0x30 bytes and
        // still counts as usable.
        record->size = address - start;
        problem->clear();
      }
      return false;
    }
    if (first) {
      record->rules = rules.Text();
      first = false;
    } else if (std::string changes = previous.ChangesTo(rules); !changes.empty()) {
      // A row equal to the one before adds nothing. With a load address of 0x400000, a changed row
      // at 0x401001 is stored at 0x1001.
      record->rows.push_back({address - load_address, std::move(changes)});
    }
    previous = std::move(rules);
    return true;
  };
  if (!machine.RunRows(fde.cfis(), emit, problem)) {
    if (first) return false;
    problem->clear();  // the rows read so far stand; the rest is cut off
  }
  return usable && !first;
}

// Translates the FDEs of |frame| that do not overlap |taken| (start -> end).
void ReadFrames(const llvm::DWARFDebugFrame& frame, std::uint64_t load_address,
                std::map<std::uint64_t, std::uint64_t>* taken, std::vector<CfiRecord>* out,
                DwarfCfiSummary* summary) {
  // FDEs are compared with the section read before, not with each other, so this copy stays fixed
  // while |taken| grows.
  const std::map<std::uint64_t, std::uint64_t> before = *taken;
  for (const llvm::dwarf::FrameEntry& entry : frame.entries()) {
    const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
    if (fde == nullptr) continue;
    const std::uint64_t start = fde->getInitialLocation();
    // Ranges exclude their end. With 0x1000 to 0x1040 taken, a start of 0x1020 is dropped by the
    // first test and 0xff0 with 0x20 bytes by the second, while a start of 0x1040 is kept.
    auto next = before.upper_bound(start);
    if (next != before.begin() && std::prev(next)->second > start) continue;
    if (next != before.end() && next->first < start + fde->getAddressRange()) continue;
    CfiRecord record;
    std::string problem;
    if (TranslateFde(*fde, load_address, &record, &problem)) {
      // Only translated FDEs take their range, so a function refused in .eh_frame can still be
      // read from .debug_frame. The whole range is taken even where the record was cut short.
      taken->emplace(start, start + fde->getAddressRange());
      out->push_back(std::move(record));
      ++summary->functions;
    } else if (!problem.empty() && summary->refused++ == 0) {
      summary->first_problem = problem;
    }
  }
}

}  // namespace

DwarfCfiSummary ReadDwarfCfi(llvm::DWARFContext& context, std::uint64_t load_address,
                             std::vector<CfiRecord>* out) {
  DwarfCfiSummary summary;
  std::map<std::uint64_t, std::uint64_t> taken;
  // True stands for .eh_frame, which comes first and so wins where both sections describe a
  // function.
  for (bool eh : {true, false}) {
    auto frame = eh ? context.getEHFrame() : context.getDebugFrame();
    if (!frame) {
      if (summary.refused++ == 0) summary.first_problem = ErrorText(frame.takeError());
      continue;
    }
    if (*frame != nullptr) ReadFrames(**frame, load_address, &taken, out, &summary);
  }
  return summary;
}

}  // namespace zq::dump_syms
