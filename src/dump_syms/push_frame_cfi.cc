#include "dump_syms/push_frame_cfi.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dump_syms/cfi_rules.h"

namespace zq::dump_syms {
namespace {

constexpr std::uint64_t kMaxRoutineSize = 4096;
constexpr std::size_t kMaxPushes = 8;

// What the decoder knows of one instruction.
struct Instruction {
  std::size_t length = 0;
  int push = -1;        // the register pushed (0-15), else -1
  int pop = -1;         // the register popped (0-15), else -1
  bool ret = false;     // a near return
  bool padding = false; // nop or int3
  std::optional<std::int64_t> jump;  // a relative jump's target offset
};

// The width of the relative target that ends a jump whose opcode is |op|
// (|second| after 0x0F), 0 for any other instruction; calls return.
std::size_t JumpWidth(std::uint8_t op, std::uint8_t second) {
  if ((op >= 0x70 && op <= 0x7F) || op == 0xEB) return 1;
  if (op == 0xE9 || (op == 0x0F && second >= 0x80 && second <= 0x8F)) return 4;
  return 0;
}

// Reads the ModRM operand at |at|: its length with SIB and displacement,
// false when it names the stack pointer as a register (in either field).
bool ReadModRm(const std::uint8_t* code, std::size_t size, std::size_t at, std::uint8_t rex, std::size_t* length) {
  if (at >= size) return false;
  const std::uint8_t modrm = code[at];
  const int mod = modrm >> 6, reg = ((modrm >> 3) & 7) | ((rex & 4) << 1), rm = (modrm & 7) | ((rex & 1) << 3);
  if (reg == 4 || (mod == 3 && rm == 4)) return false;
  std::size_t n = 1;
  if (mod != 3 && (modrm & 7) == 4) {
    if (at + n >= size) return false;
    if (mod == 0 && (code[at + n] & 7) == 5) n += 4;  // SIB without base: disp32
    ++n;
  }
  if (mod == 1) n += 1;
  if (mod == 2 || (mod == 0 && (modrm & 7) == 5)) n += 4;
  *length = n;
  return at + n <= size;
}

// Decodes the instruction at |at| of |code|; nullopt when it is none of the
// kinds known here or runs past the end.
std::optional<Instruction> Decode(const std::uint8_t* code, std::size_t size, std::size_t at) {
  Instruction out;
  std::size_t i = at;
  bool operand16 = false;
  // At most the prefixes one instruction may carry (an x86 instruction is at
  // most 15 bytes).
  while (i < size && i - at < 4 && (code[i] == 0x66 || code[i] == 0xF2 || code[i] == 0xF3)) {
    operand16 |= code[i++] == 0x66;
  }
  const bool prefixed = i != at;
  std::uint8_t rex = 0;
  if (i < size && (code[i] & 0xF0) == 0x40) rex = code[i++];
  if (i >= size) return std::nullopt;
  const std::uint8_t op = code[i++];
  const std::uint8_t second = i < size ? code[i] : 0;
  const std::size_t imm32 = operand16 ? 2 : 4;
  std::size_t modrm = 0, immediate = 0;
  auto with_modrm = [&](std::size_t imm) {
    if (!ReadModRm(code, size, i, rex, &modrm)) return false;
    immediate = imm;
    return true;
  };
  bool known = true;
  if (prefixed && ((op >= 0x50 && op <= 0x5F) || op == 0xC3)) {
    known = false;  // a 16-bit push or pop, or a return with prefixes: not a frame of pushes
  } else if (op >= 0x50 && op <= 0x57) {
    out.push = (op & 7) | ((rex & 1) << 3);
  } else if (op >= 0x58 && op <= 0x5F) {
    out.pop = (op & 7) | ((rex & 1) << 3);
  } else if (op < 0x40 && (op & 7) <= 3) {
    known = with_modrm(0);  // add, or, adc, sbb, and, sub, xor, cmp between registers and memory
  } else if (op < 0x40 && (op & 7) == 4) {
    immediate = 1;
  } else if (op < 0x40 && (op & 7) == 5) {
    immediate = imm32;
  } else if ((op >= 0x84 && op <= 0x8B) || op == 0x8D) {
    known = with_modrm(0);  // test, xchg, mov, lea
  } else if (op == 0x80 || op == 0x83 || op == 0xC0 || op == 0xC1 || op == 0xC6) {
    known = with_modrm(1);
  } else if (op == 0x81 || op == 0xC7) {
    known = with_modrm(imm32);
  } else if (op == 0xD1 || op == 0xD3) {
    known = with_modrm(0);
  } else if (op == 0xF6 || op == 0xF7) {
    known = with_modrm(0) && i < size;
    if (known && ((code[i] >> 3) & 7) == 0) immediate = op == 0xF6 ? 1 : imm32;  // test with an immediate
  } else if (op >= 0xB8 && op <= 0xBF) {
    immediate = (rex & 8) ? 8 : imm32;
    known = ((op & 7) | ((rex & 1) << 3)) != 4;
  } else if ((op >= 0x70 && op <= 0x7F) || op == 0xEB) {
    immediate = 1;
  } else if (op == 0xE8 || op == 0xE9) {
    immediate = 4;
  } else if (op == 0xC3) {
    out.ret = true;
  } else if (op == 0x90 || op == 0xCC) {
    out.padding = true;
  } else if (op == 0x0F && i++ < size) {
    if (second >= 0x80 && second <= 0x8F) {
      immediate = 4;
    } else if (second == 0x1F) {
      known = with_modrm(0);
      out.padding = true;
    } else if ((second >= 0x40 && second <= 0x4F) || (second >= 0x90 && second <= 0x9F) || second == 0xAF ||
               second == 0xB6 || second == 0xB7 || second == 0xBE || second == 0xBF) {
      known = with_modrm(0);  // cmov, setcc, imul, movzx, movsx
    } else {
      known = false;
    }
  } else {
    known = false;
  }
  if (!known || i + modrm + immediate > size) return std::nullopt;
  out.length = i + modrm + immediate - at;
  const std::size_t end = at + out.length;
  if (const std::size_t width = JumpWidth(op, second); width == 1) {
    out.jump = static_cast<std::int64_t>(end) + static_cast<std::int8_t>(code[end - 1]);
  } else if (width == 4) {
    std::uint32_t value = 0;
    for (std::size_t b = 0; b < 4; ++b) value |= std::uint32_t{code[end - 4 + b]} << (8 * b);
    out.jump = static_cast<std::int64_t>(end) + static_cast<std::int32_t>(value);
  }
  return out;
}

// The rules with the first |depth| of |pushed| on the stack.
CfiRuleSet Rules(std::size_t depth, const std::vector<int>& pushed) {
  CfiRuleSet rules;
  rules.Set(".cfa", RegisterPlus("$rsp", static_cast<std::int64_t>(8 + 8 * depth)));
  rules.Set(".ra", AtCfaPlus(-8));
  for (std::size_t k = 0; k < depth; ++k) {
    rules.Set(Win64RegisterName(static_cast<std::uint32_t>(pushed[k])), AtCfaPlus(-16 - 8 * static_cast<std::int64_t>(k)));
  }
  return rules;
}

// The record of the routine |code| at |address|; nullopt when its frame is
// not plainly pushes.
std::optional<CfiRecord> Describe(const std::uint8_t* code, std::size_t size, std::uint64_t address) {
  std::vector<std::size_t> starts;
  std::vector<Instruction> instructions;
  for (std::size_t at = 0; at < size;) {
    std::optional<Instruction> instruction = Decode(code, size, at);
    if (!instruction) {
      // Bytes after a return and its padding that are not code: the routine's end.
      if (!instructions.empty() && (instructions.back().ret || instructions.back().padding)) break;
      return std::nullopt;
    }
    starts.push_back(at);
    instructions.push_back(*instruction);
    at += instruction->length;
  }
  std::vector<int> pushed;
  std::size_t i = 0;
  for (; i < instructions.size() && instructions[i].push >= 0 && pushed.size() < kMaxPushes; ++i) {
    pushed.push_back(instructions[i].push);
  }
  if (pushed.empty()) return std::nullopt;
  CfiRecord record;
  record.address = address;
  record.size = size;
  CfiRuleSet rules = Rules(0, pushed);
  record.rules = rules.Text();
  // The rules from |at| on are those of |depth| pushes.
  auto change = [&](std::size_t at, std::size_t depth) {
    CfiRuleSet next = Rules(depth, pushed);
    std::string changes = rules.ChangesTo(next);
    if (!changes.empty()) record.rows.push_back({address + at, std::move(changes)});
    rules = std::move(next);
  };
  for (std::size_t k = 1; k <= pushed.size(); ++k) change(starts[k - 1] + instructions[k - 1].length, k);
  bool returned = false;
  for (; i < instructions.size(); ++i) {
    const Instruction& instruction = instructions[i];
    if (instruction.push >= 0 || instruction.ret) return std::nullopt;
    if (instruction.jump && (*instruction.jump < 0 || static_cast<std::uint64_t>(*instruction.jump) >= size)) {
      return std::nullopt;  // a jump out of the routine (a tail call) with the pushes still on the stack
    }
    if (instruction.pop < 0) continue;
    // The epilog: the pushes popped in reverse order, then the return.
    const std::size_t ret = i + pushed.size();
    if (ret >= instructions.size() || !instructions[ret].ret) return std::nullopt;
    for (std::size_t k = 0; k < pushed.size(); ++k) {
      if (instructions[i + k].pop != pushed[pushed.size() - 1 - k]) return std::nullopt;
    }
    for (std::size_t k = 1; k <= pushed.size(); ++k) change(starts[i + k], pushed.size() - k);
    // Code after the return is reached by a jump from the body.
    const bool more = std::any_of(instructions.begin() + static_cast<std::ptrdiff_t>(ret) + 1, instructions.end(),
                                  [](const Instruction& next) { return !next.padding; });
    if (more) change(starts[ret + 1], pushed.size());
    returned = true;
    i = ret;
  }
  if (!returned) return std::nullopt;
  return record;
}

}  // namespace

std::size_t AddPushFrameCfi(const PeImage& image, const std::vector<AddressRange>& routines,
                            std::vector<CfiRecord>* out) {
  std::size_t added = 0;
  std::array<std::uint8_t, kMaxRoutineSize> code;
  for (const AddressRange& routine : routines) {
    if (routine.size == 0 || routine.size > kMaxRoutineSize || !image.Read(routine.address, code.data(), routine.size)) {
      continue;
    }
    if (std::optional<CfiRecord> record = Describe(code.data(), routine.size, routine.address)) {
      out->push_back(std::move(*record));
      ++added;
    }
  }
  return added;
}

}  // namespace zq::dump_syms
