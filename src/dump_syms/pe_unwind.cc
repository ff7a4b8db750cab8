#include "dump_syms/pe_unwind.h"

#include <algorithm>
#include <array>
#include <optional>

#include "dump_syms/cfi_rules.h"

// The layout of x86-64 unwind data follows Microsoft's "x64 exception
// handling" (RUNTIME_FUNCTION, UNWIND_INFO, UNWIND_CODE).
namespace zq::dump_syms {
namespace {

constexpr std::size_t kRuntimeFunctionSize = 12;
constexpr int kMaxChainLinks = 32;
constexpr std::uint8_t kChainInfoFlag = 4;

enum UnwindOp : std::uint8_t {
  kPushNonvol = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFrameRegister = 3,
  kSaveNonvol = 4,
  kSaveNonvolFar = 5,
  kEpilog = 6,  // version 2: describes an epilog, not the prolog
  kSpare = 7,
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachineFrame = 10,
};

struct RuntimeFunction {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t unwind_info = 0;
};

// One unwind code with its operand (the slots after it).
struct Code {
  std::uint8_t offset = 0;  // the prolog offset just after its instruction
  std::uint8_t op = 0;
  std::uint8_t info = 0;
  std::uint32_t operand = 0;
};

struct UnwindInfo {
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::uint8_t frame_register = 0;
  std::uint8_t frame_offset = 0;
  std::vector<Code> codes;  // in the order the prolog runs them
  RuntimeFunction chained;  // with kChainInfoFlag
};

bool ReadRuntimeFunction(const PeImage& image, std::uint64_t rva, RuntimeFunction* function) {
  return image.ReadU32(rva, &function->begin) && image.ReadU32(rva + 4, &function->end) &&
         image.ReadU32(rva + 8, &function->unwind_info);
}

// The number of slots that |op| takes (itself and its operand), 0 for an
// op the format does not define.
int SlotsOf(std::uint8_t op, std::uint8_t info, std::uint8_t version) {
  switch (op) {
    case kPushNonvol:
    case kAllocSmall:
    case kSetFrameRegister:
    case kPushMachineFrame:
      return 1;
    case kAllocLarge:
      return info == 0 ? 2 : info == 1 ? 3 : 0;
    case kSaveNonvol:
    case kSaveXmm128:
      return 2;
    case kSaveNonvolFar:
    case kSaveXmm128Far:
      return 3;
    case kEpilog:
      return version == 2 ? 1 : 0;
    default:
      return 0;
  }
}

bool ReadUnwindInfo(const PeImage& image, std::uint32_t rva, UnwindInfo* info, std::string* problem) {
  std::uint8_t header[4];
  if (!image.Read(rva, header, sizeof header)) {
    *problem = "unwind information outside the image";
    return false;
  }
  info->version = header[0] & 7;
  info->flags = header[0] >> 3;
  info->frame_register = header[3] & 15;
  info->frame_offset = header[3] >> 4;
  if (info->version != 1 && info->version != 2) {
    *problem = "unwind information of unknown version " + std::to_string(info->version);
    return false;
  }
  const unsigned count = header[2];
  std::vector<std::uint16_t> slots(count);
  for (unsigned i = 0; i < count; ++i) {
    if (!image.ReadU16(rva + 4 + 2 * i, &slots[i])) {
      *problem = "unwind codes outside the image";
      return false;
    }
  }
  std::vector<Code> codes;
  for (unsigned i = 0; i < count;) {
    Code code;
    code.offset = static_cast<std::uint8_t>(slots[i] & 0xff);
    code.op = static_cast<std::uint8_t>((slots[i] >> 8) & 15);
    code.info = static_cast<std::uint8_t>(slots[i] >> 12);
    const int used = SlotsOf(code.op, code.info, info->version);
    if (used == 0 || i + used > count) {
      *problem = used == 0 ? "unknown unwind code " + std::to_string(code.op) : "unwind code cut short";
      return false;
    }
    if (used == 2) code.operand = slots[i + 1];
    if (used == 3) code.operand = slots[i + 1] | static_cast<std::uint32_t>(slots[i + 2]) << 16;
    if (code.op != kEpilog) codes.push_back(code);
    i += static_cast<unsigned>(used);
  }
  // The array lists the prolog's codes last instruction first.
  info->codes.assign(codes.rbegin(), codes.rend());
  for (std::size_t i = 1; i < info->codes.size(); ++i) {
    if (info->codes[i].offset < info->codes[i - 1].offset) {
      *problem = "unwind codes out of order";
      return false;
    }
  }
  if (info->flags & kChainInfoFlag) {
    const std::uint64_t chained = rva + 4 + 2 * ((count + 1) & ~1u);
    if (!ReadRuntimeFunction(image, chained, &info->chained)) {
      *problem = "chained function entry outside the image";
      return false;
    }
  }
  return true;
}

// Where the caller's frame is while a prolog runs.
struct FrameState {
  std::int64_t depth = 8;      // CFA minus RSP: the return address is pushed
  int frame_register = -1;     // after the frame register is set: CFA is it
  std::int64_t frame_to_cfa = 0;  // plus this
  std::array<std::optional<std::int64_t>, 16> saved;  // CFA offsets of saved registers

  CfiRuleSet Rules() const {
    CfiRuleSet rules;
    rules.Set(".cfa", frame_register < 0 ? RegisterPlus("$rsp", depth)
                                         : RegisterPlus(Win64RegisterName(frame_register), frame_to_cfa));
    rules.Set(".ra", AtCfaPlus(-8));
    for (std::uint32_t r = 0; r < saved.size(); ++r) {
      if (saved[r]) rules.Set(Win64RegisterName(r), AtCfaPlus(*saved[r]));
    }
    return rules;
  }
};

// Applies one prolog instruction's code of |info| to |state|.
bool Apply(const UnwindInfo& info, const Code& code, FrameState* state, std::string* problem) {
  switch (code.op) {
    case kPushNonvol:
      if (code.info == 4) break;  // RSP cannot be pushed as a saved register
      state->depth += 8;
      state->saved[code.info] = -state->depth;
      return true;
    case kAllocLarge:
      state->depth += code.info == 0 ? std::int64_t{code.operand} * 8 : std::int64_t{code.operand};
      return true;
    case kAllocSmall:
      state->depth += code.info * 8 + 8;
      return true;
    case kSetFrameRegister:
      if (info.frame_register == 0 || info.frame_register == 4) break;
      state->frame_register = info.frame_register;
      state->frame_to_cfa = state->depth - 16 * std::int64_t{info.frame_offset};
      return true;
    case kSaveNonvol:
    case kSaveNonvolFar: {
      if (code.info == 4) break;
      const std::int64_t offset = code.op == kSaveNonvol ? std::int64_t{code.operand} * 8 : code.operand;
      state->saved[code.info] = offset - state->depth;
      return true;
    }
    case kSaveXmm128:
    case kSaveXmm128Far:
      return true;  // a walk restores no vector register
    case kPushMachineFrame:
      *problem = "machine frame (a trap handler's prolog)";
      return false;
    default:
      break;
  }
  *problem = "unwind code " + std::to_string(code.op) + " with a register it cannot name";
  return false;
}

// The unwind information that |rva| names: an RVA with its low bit set names
// a function entry whose information is shared.
bool ResolveInfo(const PeImage& image, std::uint32_t rva, UnwindInfo* info, std::string* problem) {
  for (int hop = 0; hop < kMaxChainLinks; ++hop) {
    if ((rva & 1) == 0) return ReadUnwindInfo(image, rva, info, problem);
    RuntimeFunction shared;
    if (!ReadRuntimeFunction(image, rva - 1, &shared)) {
      *problem = "shared function entry outside the image";
      return false;
    }
    rva = shared.unwind_info;
  }
  *problem = "function entries that name each other in a loop";
  return false;
}

bool TranslateFunction(const PeImage& image, const RuntimeFunction& function, CfiRecord* record,
                       std::string* problem) {
  if (function.end <= function.begin) {
    *problem = "function entry that ends before it begins";
    return false;
  }
  // The function's own information, then each it is chained to: the prologs
  // of those ran completely before this part of the function.
  std::vector<UnwindInfo> chain(1);
  if (!ResolveInfo(image, function.unwind_info, &chain[0], problem)) return false;
  while (chain.back().flags & kChainInfoFlag) {
    if (chain.size() == kMaxChainLinks) {
      *problem = "chained unwind information longer than " + std::to_string(kMaxChainLinks) + " links";
      return false;
    }
    UnwindInfo parent;
    if (!ResolveInfo(image, chain.back().chained.unwind_info, &parent, problem)) return false;
    chain.push_back(std::move(parent));
  }
  FrameState state;
  for (std::size_t link = chain.size(); link-- > 1;) {
    for (const Code& code : chain[link].codes) {
      if (!Apply(chain[link], code, &state, problem)) return false;
    }
  }
  record->address = function.begin;
  record->size = function.end - function.begin;
  // Codes at offset 0 hold from the function's first byte; each later
  // instruction's codes from the byte after it.
  const std::vector<Code>& codes = chain[0].codes;
  std::size_t i = 0;
  for (; i < codes.size() && codes[i].offset == 0; ++i) {
    if (!Apply(chain[0], codes[i], &state, problem)) return false;
  }
  CfiRuleSet rules = state.Rules();
  record->rules = rules.Text();
  while (i < codes.size()) {
    const std::uint8_t offset = codes[i].offset;
    for (; i < codes.size() && codes[i].offset == offset; ++i) {
      if (!Apply(chain[0], codes[i], &state, problem)) return false;
    }
    CfiRuleSet next = state.Rules();
    std::string changes = rules.ChangesTo(next);
    if (!changes.empty()) record->rows.push_back({function.begin + std::uint64_t{offset}, std::move(changes)});
    rules = std::move(next);
  }
  return true;
}

}  // namespace

PeUnwindSummary AddPeUnwindCfi(const PeImage& image, std::uint32_t table_rva, std::uint32_t table_size,
                               std::vector<CfiRecord>* out) {
  PeUnwindSummary summary;
  const std::size_t count = table_size / kRuntimeFunctionSize;
  for (std::size_t i = 0; i < count; ++i) {
    RuntimeFunction function;
    std::string problem;
    CfiRecord record;
    if (!ReadRuntimeFunction(image, std::uint64_t{table_rva} + i * kRuntimeFunctionSize, &function)) {
      // The table is one block: the entries after this one are outside too.
      if (summary.refused++ == 0) summary.first_problem = "exception table outside the image";
      break;
    } else if (function.begin == 0 && function.end == 0) {
      continue;  // padding at the table's end
    } else if (TranslateFunction(image, function, &record, &problem)) {
      out->push_back(std::move(record));
      ++summary.functions;
      continue;
    }
    if (summary.refused++ == 0) summary.first_problem = problem;
  }
  return summary;
}

}  // namespace zq::dump_syms
