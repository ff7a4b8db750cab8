/*
 * Turns the DWARF of the compile units into function records with their source lines and inlined
 * calls. For a unit, ReadDwarfSymbols first builds the sorted line records, then walks the
 * subprogram DIEs; it reads a function's ranges, inlined calls and name once, cuts the ranges to
 * the module's code and gives each piece its own record. UnitFiles maps one unit's file indexes to
 * the module's file ids and lives as long as that unit's turn, while a single Namer serves the
 * units together. Addresses lose the load address as they are read, so later steps compare
 * relative ones.
 */
#include "dump_syms/dwarf_symbols.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <llvm/Demangle/Demangle.h>

namespace zq::dump_syms {
namespace {

using llvm::DWARFDie;
namespace dwarf = llvm::dwarf;

// Bounds on what a hostile file can make the reader do.
constexpr int kMaxReferenceHops = 16;    // DW_AT_specification and abstract origins followed
constexpr int kMaxScopeDepth = 64;       // namespaces and classes around a name
// Each level is one recursive call of CollectInlines, so this also bounds its use of the stack.
// What lies deeper is dropped.
constexpr std::uint32_t kMaxNesting = 256;  // inlined calls and blocks inside a function

std::uint64_t End(const AddressRange& range) { return range.address + range.size; }

bool Intersects(const std::vector<AddressRange>& ranges, const AddressRange& piece) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& range) {
    return range.address < End(piece) && piece.address < End(range);
  });
}

// Function names, made once per DIE.
class Namer final {
 public:
  // The demangled linkage name of |die|, else its name qualified by the
  // namespaces and classes that declare it.
  const std::string& FunctionName(const DWARFDie& die) {
    // Keyed by the DIE's offset, so a function inlined at many call sites is named once.
    // References into an unordered_map survive later insertions, so a returned name stays valid
    // while the Namer lives.
    auto [it, added] = names_.try_emplace(die.getOffset());
    if (added) it->second = MakeName(die);
    return it->second;
  }

 private:
  static std::string MakeName(const DWARFDie& die) {
    if (const char* linkage = die.getLinkageName(); linkage != nullptr && *linkage != '\0') {
      return llvm::demangle(linkage);
    }
    const char* name = die.getShortName();
    if (name == nullptr) return std::string();
    // The declaration, whose parents are the scopes.
    DWARFDie declaration = die;
    // Code may be described apart from its declaration: an out-of-line copy can refer to an
    // abstract instance, and that to the declaration inside the class. The last DIE reached
    // supplies the scopes; the hop limit also ends a cycle of references.
    for (int hop = 0; hop < kMaxReferenceHops; ++hop) {
      DWARFDie next = declaration.getAttributeValueAsReferencedDie(dwarf::DW_AT_specification);
      if (!next) next = declaration.getAttributeValueAsReferencedDie(dwarf::DW_AT_abstract_origin);
      if (!next) break;
      declaration = next;
    }
    std::vector<std::string> scopes;
    // Collects the innermost scope first: f in class C in namespace n gives C, n, and the reversed
    // join below makes n::C::f of them.
    for (DWARFDie scope = declaration.getParent(); scope && scopes.size() < kMaxScopeDepth;
         scope = scope.getParent()) {
      const char* scope_name = scope.getShortName();
      switch (scope.getTag()) {
        case dwarf::DW_TAG_namespace:
          scopes.emplace_back(scope_name != nullptr ? scope_name : "(anonymous namespace)");
          continue;
        case dwarf::DW_TAG_class_type:
        case dwarf::DW_TAG_structure_type:
        case dwarf::DW_TAG_union_type:
        case dwarf::DW_TAG_enumeration_type:
          scopes.emplace_back(scope_name != nullptr ? scope_name : "(anonymous)");
          continue;
        default:
          break;
      }
      break;
    }
    std::string qualified;
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) qualified += *scope + "::";
    return qualified + name;
  }

  std::unordered_map<std::uint64_t, std::string> names_;
};

// The source files of one unit's line table, interned in the module.
class UnitFiles final {
 public:
  UnitFiles(const llvm::DWARFDebugLine::LineTable* table, const char* compilation_dir, SymbolModule* module)
      : table_(table), compilation_dir_(compilation_dir != nullptr ? compilation_dir : ""), module_(module) {}

  std::uint32_t Id(std::uint64_t index) {
    if (index < ids_.size() && ids_[index] >= 0) return static_cast<std::uint32_t>(ids_[index]);
    std::string name;
    if (table_ == nullptr ||
        !table_->getFileNameByIndex(index, compilation_dir_,
                                    llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name)) {
      name.clear();
    }
    const std::uint32_t id = module_->InternFile(name);
    // Indexes come from the file: remember only those of the table's size.
    if (table_ != nullptr && index < table_->Prologue.FileNames.size() + 1) {
      if (ids_.size() <= index) ids_.resize(index + 1, -1);
      ids_[index] = id;
    }
    return id;
  }

 private:
  const llvm::DWARFDebugLine::LineTable* table_;
  llvm::StringRef compilation_dir_;
  SymbolModule* module_;
  // Module file ids by the table's file index; -1 marks one not looked up yet, and 64 bits leave
  // room for it beside the full range of 32-bit ids.
  std::vector<std::int64_t> ids_;
};

// The unit's line records, relative and sorted; neighbours with the same
// line and file are one record.
std::vector<LineRecord> UnitLines(const llvm::DWARFDebugLine::LineTable* table, std::uint64_t load_address,
                                  UnitFiles* files) {
  std::vector<LineRecord> lines;
  if (table == nullptr) return lines;
  const auto& rows = table->Rows;
  // A row has no length of its own and reaches to the next row's address. Rows at 0x1000 and
  // 0x1004 with an end row at 0x1010 give records of 4 and 12 bytes.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::uint64_t start = row.Address.Address;
    const std::uint64_t end = rows[i + 1].Address.Address;
    // An end-of-sequence row only closes the code before it, and the row after it starts another
    // sequence. The other tests keep the two subtractions below from wrapping.
    if (row.EndSequence || end <= start || start < load_address) continue;
    const LineRecord line{start - load_address, end - start, row.Line, files->Id(row.File)};
    if (!lines.empty() && End({lines.back().address, lines.back().size}) == line.address &&
        lines.back().line == line.line && lines.back().file == line.file) {
      lines.back().size += line.size;
    } else {
      lines.push_back(line);
    }
  }
  // Sequences need not come in address order, yet ReadDwarfSymbols finds a piece's first line by
  // binary search.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LineRecord& a, const LineRecord& b) { return a.address < b.address; });
  return lines;
}

// |ranges| of a DIE, relative to the load address; none when they cannot be read.
std::vector<AddressRange> RelativeRanges(const DWARFDie& die, std::uint64_t load_address) {
  std::vector<AddressRange> result;
  auto ranges = die.getAddressRanges();
  if (!ranges) {
    // LLVM builds with error checks enabled abort when a failed Expected is destroyed without its
    // error being handled.
    llvm::consumeError(ranges.takeError());
    return result;
  }
  for (const llvm::DWARFAddressRange& range : *ranges) {
    if (range.LowPC < load_address || range.HighPC <= range.LowPC) continue;
    result.push_back({range.LowPC - load_address, range.HighPC - range.LowPC});
  }
  return result;
}

class UnitReader final {
 public:
  UnitReader(std::uint64_t load_address, UnitFiles* files, Namer* namer, SymbolModule* module)
      : load_address_(load_address), files_(files), namer_(namer), module_(module) {}

  // Appends the calls inlined into |parent| (looking inside its blocks) at
  // |depth|, each followed by those inlined into it.
  void CollectInlines(const DWARFDie& parent, std::uint32_t depth, std::uint32_t nesting,
                      std::vector<InlineRecord>* out) {
    if (nesting >= kMaxNesting) return;
    for (const DWARFDie& child : parent.children()) {
      switch (child.getTag()) {
        case dwarf::DW_TAG_inlined_subroutine: {
          InlineRecord record;
          record.depth = depth;
          record.ranges = RelativeRanges(child, load_address_);
          record.call_line = static_cast<std::uint32_t>(dwarf::toUnsigned(child.find(dwarf::DW_AT_call_line), 0));
          record.call_file = files_->Id(dwarf::toUnsigned(child.find(dwarf::DW_AT_call_file), 0));
          const DWARFDie origin = child.getAttributeValueAsReferencedDie(dwarf::DW_AT_abstract_origin);
          record.origin = module_->InternInlineOrigin(origin ? namer_->FunctionName(origin) : std::string());
          // The caller goes in before the calls inlined into it: InlinesOf relies on this order to
          // recognise what hangs below a record it drops.
          out->push_back(std::move(record));
          CollectInlines(child, depth + 1, nesting + 1, out);
          break;
        }
        case dwarf::DW_TAG_lexical_block:
        case dwarf::DW_TAG_try_block:
        case dwarf::DW_TAG_catch_block:
          // A block is no call, so the calls inside it keep the current depth; only the nesting
          // count grows.
          CollectInlines(child, depth, nesting + 1, out);
          break;
        default:
          break;
      }
    }
  }

 private:
  std::uint64_t load_address_;
  UnitFiles* files_;
  Namer* namer_;
  SymbolModule* module_;
};

// The records of |all| that reach into |piece|, with their parents.
std::vector<InlineRecord> InlinesOf(const std::vector<InlineRecord>& all, const AddressRange& piece) {
  std::vector<InlineRecord> result;
  std::uint32_t skip_below = ~std::uint32_t{0};
  for (const InlineRecord& record : all) {
    // Records deeper than a dropped one, up to the next at its depth or above, were inlined into
    // it. With depths 0, 1, 2, 1, if the first 1 misses the piece, the 2 is skipped and the last 1
    // is tested afresh.
    if (record.depth > skip_below) continue;
    skip_below = ~std::uint32_t{0};
    if (!Intersects(record.ranges, piece)) {
      skip_below = record.depth;
      continue;
    }
    result.push_back(record);
  }
  return result;
}

// The parts of |range| inside |code| (sorted, disjoint).
std::vector<AddressRange> InsideCode(const AddressRange& range, const std::vector<AddressRange>& code) {
  std::vector<AddressRange> pieces;
  for (const AddressRange& area : code) {
    // A range from 0x100 to 0x150 over code at 0x0 to 0x120 and 0x130 to 0x200 gives two pieces,
    // 0x100 to 0x120 and 0x130 to 0x150. A range outside the code gives none.
    const std::uint64_t start = std::max(range.address, area.address);
    const std::uint64_t end = std::min(End(range), End(area));
    if (start < end) pieces.push_back({start, end - start});
  }
  return pieces;
}

}  // namespace

DwarfSymbolsSummary ReadDwarfSymbols(llvm::DWARFContext& context, std::uint64_t load_address,
                                     const std::vector<AddressRange>& code, bool inlines,
                                     SymbolModule* module) {
  DwarfSymbolsSummary summary;
  Namer namer;
  for (const auto& unit : context.compile_units()) {
    const DWARFDie unit_die = unit->getUnitDIE(false);
    if (!unit_die) continue;
    ++summary.units;
    const llvm::DWARFDebugLine::LineTable* table = context.getLineTableForUnit(unit.get());
    UnitFiles files(table, unit->getCompilationDir(), module);
    const std::vector<LineRecord> lines = UnitLines(table, load_address, &files);
    UnitReader reader(load_address, &files, &namer, module);
    for (const llvm::DWARFDebugInfoEntry& entry : unit->dies()) {
      if (entry.getTag() != dwarf::DW_TAG_subprogram) continue;
      const DWARFDie die(unit.get(), &entry);
      const std::vector<AddressRange> ranges = RelativeRanges(die, load_address);
      // Declarations and functions that exist only inlined have no code of their own; the latter
      // show up through their call sites.
      if (ranges.empty()) continue;
      std::vector<InlineRecord> inline_records;
      if (inlines) reader.CollectInlines(die, 0, 0, &inline_records);
      const std::string& name = namer.FunctionName(die);
      for (const AddressRange& range : ranges) {
        for (const AddressRange& piece : InsideCode(range, code)) {
          FunctionRecord function;
          function.address = piece.address;
          function.size = piece.size;
          function.name = name;
          // Finds the first record that starts after the piece's start, then steps back if the one
          // before still covers that start. With 8-byte records at 0x10 and 0x18, a piece at 0x14
          // finds 0x18 and steps back to 0x10.
          auto line = std::upper_bound(lines.begin(), lines.end(), piece.address,
                                       [](std::uint64_t address, const LineRecord& record) {
                                         return address < record.address;
                                       });
          if (line != lines.begin() && End({std::prev(line)->address, std::prev(line)->size}) > piece.address) --line;
          for (; line != lines.end() && line->address < End(piece); ++line) function.lines.push_back(*line);
          function.inlines = InlinesOf(inline_records, piece);
          module->functions.push_back(std::move(function));
          ++summary.functions;
        }
      }
    }
  }
  return summary;
}

}  // namespace zq::dump_syms
