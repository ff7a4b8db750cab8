#include "dump_syms/symbol_writer.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <numeric>
#include <string>
#include <tuple>

namespace zq::dump_syms {
namespace {

constexpr std::size_t kFlushBytes = 1 << 16;

// Appends numbers and names to a text written out in large pieces.
class TextOut final {
 public:
  explicit TextOut(std::ostream& out) : out_(out) { text_.reserve(kFlushBytes * 2); }
  ~TextOut() { Flush(); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  TextOut& Hex(std::uint64_t value) { return Number(value, 16); }
  TextOut& Dec(std::uint64_t value) { return Number(value, 10); }
  TextOut& Text(std::string_view text) {
    text_.append(text);
    return *this;
  }
  // A name as the rest of a record: control characters (a line break would
  // start a new record) become blanks; an empty name is marked.
  TextOut& Name(std::string_view name, std::string_view if_empty) {
    if (name.empty()) return Text(if_empty);
    const std::size_t start = text_.size();
    text_.append(name);
    for (std::size_t i = start; i < text_.size(); ++i) {
      if (static_cast<unsigned char>(text_[i]) < 0x20 || text_[i] == 0x7f) text_[i] = ' ';
    }
    return *this;
  }
  void EndLine() {
    text_.push_back('\n');
    if (text_.size() >= kFlushBytes) Flush();
  }
  void Flush() {
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }

 private:
  TextOut& Number(std::uint64_t value, int base) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, base);
    text_.append(digits, result.ptr);
    return *this;
  }

  std::ostream& out_;
  std::string text_;
};

std::uint64_t End(const AddressRange& range) { return range.address + range.size; }

// Ranges sorted, merged where they touch or overlap, empty ones removed;
// ranges whose end wraps around are cut at the top of the address space.
std::vector<AddressRange> Normalize(std::vector<AddressRange> ranges) {
  for (AddressRange& range : ranges) {
    if (End(range) < range.address) range.size = ~std::uint64_t{0} - range.address;
  }
  std::erase_if(ranges, [](const AddressRange& range) { return range.size == 0; });
  std::sort(ranges.begin(), ranges.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.address < b.address; });
  std::vector<AddressRange> merged;
  for (const AddressRange& range : ranges) {
    if (!merged.empty() && range.address <= End(merged.back())) {
      merged.back().size = std::max(End(merged.back()), End(range)) - merged.back().address;
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// The parts of |ranges| inside |within| (both normalized).
std::vector<AddressRange> Intersect(const std::vector<AddressRange>& ranges,
                                    const std::vector<AddressRange>& within) {
  std::vector<AddressRange> result;
  std::size_t j = 0;
  for (const AddressRange& range : ranges) {
    while (j < within.size() && End(within[j]) <= range.address) ++j;
    for (std::size_t k = j; k < within.size() && within[k].address < End(range); ++k) {
      const std::uint64_t start = std::max(range.address, within[k].address);
      const std::uint64_t end = std::min(End(range), End(within[k]));
      if (start < end) result.push_back({start, end - start});
    }
  }
  return result;
}

// Disjoint ranges, to find whether a new range meets one of them.
class RangeSet final {
 public:
  bool Overlaps(const AddressRange& range) const {
    auto it = ends_.upper_bound(range.address);  // the first range ending after its start
    return it != ends_.end() && it->second < End(range);
  }
  void Add(const AddressRange& range) { ends_.emplace(End(range), range.address); }

 private:
  std::map<std::uint64_t, std::uint64_t> ends_;  // end -> start
};

// The inline records of |function| that a walker can place: inside the
// function, inside their parent, clear of their siblings. Returns how many
// were dropped.
std::size_t CheckInlines(FunctionRecord* function) {
  const std::vector<AddressRange> whole = {{function->address, function->size}};
  std::vector<InlineRecord> kept;
  // The kept record of each depth on the way to the current one (-1: that
  // record was dropped, and so are its descendants), and the ranges taken by
  // the children of each.
  std::vector<long> path;
  std::vector<RangeSet> taken(1);
  std::size_t dropped = 0;
  for (InlineRecord& record : function->inlines) {
    const std::size_t depth = record.depth;
    bool keep = depth <= path.size() && (depth == 0 || path[depth - 1] >= 0);
    if (keep) {
      const std::vector<AddressRange>& parent =
          depth == 0 ? whole : kept[static_cast<std::size_t>(path[depth - 1])].ranges;
      std::vector<AddressRange> ranges = Intersect(Normalize(std::move(record.ranges)), parent);
      std::erase_if(ranges, [&](const AddressRange& range) { return taken[depth].Overlaps(range); });
      record.ranges = std::move(ranges);
      keep = !record.ranges.empty();
    }
    const std::size_t level = std::min(depth, path.size());
    path.resize(level);
    taken.resize(level + 1);
    if (!keep) {
      ++dropped;
      path.push_back(-1);
      taken.emplace_back();
      continue;
    }
    for (const AddressRange& range : record.ranges) taken[level].Add(range);
    path.push_back(static_cast<long>(kept.size()));
    taken.emplace_back();
    kept.push_back(std::move(record));
  }
  function->inlines = std::move(kept);
  return dropped;
}

// Sorts the line records of |function|, cuts them to the function and to
// each other, and removes those left empty or without a line number.
void CheckLines(FunctionRecord* function) {
  std::vector<LineRecord>& lines = function->lines;
  std::sort(lines.begin(), lines.end(), [](const LineRecord& a, const LineRecord& b) {
    return std::tie(a.address, a.size, a.line, a.file) < std::tie(b.address, b.size, b.line, b.file);
  });
  const std::uint64_t function_end = function->address + function->size;
  std::uint64_t covered = function->address;
  std::vector<LineRecord> kept;
  kept.reserve(lines.size());
  for (LineRecord line : lines) {
    std::uint64_t end = line.address + line.size < line.address ? ~std::uint64_t{0} : line.address + line.size;
    end = std::min(end, function_end);
    line.address = std::max(line.address, covered);
    if (line.line == 0 || line.address >= end) continue;
    line.size = end - line.address;
    covered = end;
    kept.push_back(line);
  }
  lines = std::move(kept);
}

// Numbers the names that |used| marks in the order of the names; returns
// each old index's new number (unused ones keep a number they never print).
std::vector<std::uint32_t> NumberByName(const std::vector<std::string>& names,
                                        const std::vector<bool>& used,
                                        std::vector<std::uint32_t>* order) {
  order->clear();
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    if (used[i]) order->push_back(i);
  }
  std::sort(order->begin(), order->end(),
            [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  std::vector<std::uint32_t> number(names.size(), 0);
  for (std::uint32_t n = 0; n < order->size(); ++n) number[(*order)[n]] = n;
  return number;
}

}  // namespace

WriteSummary WriteSymbolFile(SymbolModule* module, std::ostream& out, bool header_only) {
  WriteSummary summary;
  TextOut text(out);
  text.Text("MODULE ").Text(module->os).Text(" ").Text(module->arch).Text(" ");
  text.Text(module->debug_id).Text(" ").Name(module->debug_file, "<unknown>");
  text.EndLine();
  if (!module->code_id.empty()) {
    text.Text("INFO CODE_ID ").Text(module->code_id);
    if (!module->code_file.empty()) text.Text(" ").Name(module->code_file, "");
    text.EndLine();
  }
  if (header_only) return summary;

  // Functions: by address, the larger first; one that begins inside another
  // is dropped, one that begins at the same address becomes a second name
  // ("FUNC m").
  std::vector<FunctionRecord>& functions = module->functions;
  std::sort(functions.begin(), functions.end(), [](const FunctionRecord& a, const FunctionRecord& b) {
    return std::tie(a.address, b.size, a.name) < std::tie(b.address, a.size, b.name);
  });
  std::vector<FunctionRecord> kept;
  std::vector<bool> multiple;
  for (FunctionRecord& function : functions) {
    const bool empty = function.size == 0 || function.address + function.size < function.address;
    if (!empty && !kept.empty() && function.address == kept.back().address) {
      multiple.back() = multiple.back() || function.name != kept.back().name;
      continue;
    }
    if (empty || (!kept.empty() && function.address < kept.back().address + kept.back().size)) {
      ++summary.dropped_functions;
      continue;
    }
    kept.push_back(std::move(function));
    multiple.push_back(false);
  }
  functions = std::move(kept);

  std::vector<bool> file_used(module->files.size(), false);
  std::vector<bool> origin_used(module->inline_origins.size(), false);
  for (FunctionRecord& function : functions) {
    CheckLines(&function);
    summary.dropped_inlines += CheckInlines(&function);
    for (const LineRecord& line : function.lines) file_used.at(line.file) = true;
    for (const InlineRecord& record : function.inlines) {
      file_used.at(record.call_file) = true;
      origin_used.at(record.origin) = true;
    }
  }
  std::vector<std::uint32_t> order;
  const std::vector<std::uint32_t> file_number = NumberByName(module->files, file_used, &order);
  for (std::uint32_t i : order) {
    text.Text("FILE ").Dec(file_number[i]).Text(" ").Name(module->files[i], "<unknown>");
    text.EndLine();
  }
  const std::vector<std::uint32_t> origin_number =
      NumberByName(module->inline_origins, origin_used, &order);
  for (std::uint32_t i : order) {
    text.Text("INLINE_ORIGIN ").Dec(origin_number[i]).Text(" ").Name(module->inline_origins[i], "<name omitted>");
    text.EndLine();
  }

  for (std::size_t f = 0; f < functions.size(); ++f) {
    const FunctionRecord& function = functions[f];
    text.Text(multiple[f] ? "FUNC m " : "FUNC ").Hex(function.address).Text(" ").Hex(function.size);
    text.Text(" 0 ").Name(function.name, "<name omitted>");
    text.EndLine();
    for (const InlineRecord& record : function.inlines) {
      text.Text("INLINE ").Dec(record.depth).Text(" ").Dec(record.call_line).Text(" ");
      text.Dec(file_number[record.call_file]).Text(" ").Dec(origin_number[record.origin]);
      for (const AddressRange& range : record.ranges) text.Text(" ").Hex(range.address).Text(" ").Hex(range.size);
      text.EndLine();
    }
    for (const LineRecord& line : function.lines) {
      text.Hex(line.address).Text(" ").Hex(line.size).Text(" ").Dec(line.line).Text(" ");
      text.Dec(file_number[line.file]);
      text.EndLine();
    }
    ++summary.functions;
    summary.lines += function.lines.size();
    summary.inlines += function.inlines.size();
  }

  // Public names: those inside a function add nothing; of several names of
  // one address, the lowest rank is written.
  std::vector<PublicRecord>& publics = module->publics;
  std::sort(publics.begin(), publics.end(), [](const PublicRecord& a, const PublicRecord& b) {
    return std::tie(a.address, a.rank, a.name) < std::tie(b.address, b.rank, b.name);
  });
  std::size_t next_function = 0;
  for (std::size_t i = 0; i < publics.size();) {
    const PublicRecord& record = publics[i];
    std::size_t same = i + 1;
    bool several = false;  // names, not copies of one name (symbol table and dynamic symbols)
    for (; same < publics.size() && publics[same].address == record.address; ++same) {
      several = several || publics[same].name != record.name;
    }
    while (next_function < functions.size() &&
           functions[next_function].address + functions[next_function].size <= record.address) {
      ++next_function;
    }
    const bool inside = next_function < functions.size() && functions[next_function].address <= record.address;
    if (!inside) {
      text.Text(several ? "PUBLIC m " : "PUBLIC ").Hex(record.address).Text(" 0 ");
      text.Name(record.name, "<name omitted>");
      text.EndLine();
      ++summary.publics;
    }
    i = same;
  }

  std::vector<CfiRecord>& cfi = module->cfi;
  std::sort(cfi.begin(), cfi.end(), [](const CfiRecord& a, const CfiRecord& b) {
    return std::tie(a.address, b.size) < std::tie(b.address, a.size);
  });
  std::uint64_t cfi_end = 0;
  bool any_cfi = false;
  for (CfiRecord& record : cfi) {
    const std::uint64_t end = record.address + record.size;
    if (record.size == 0 || end < record.address || record.rules.empty() ||
        (any_cfi && record.address < cfi_end)) {
      ++summary.dropped_cfi;
      continue;
    }
    any_cfi = true;
    cfi_end = end;
    text.Text("STACK CFI INIT ").Hex(record.address).Text(" ").Hex(record.size).Text(" ");
    text.Text(record.rules);
    text.EndLine();
    std::stable_sort(record.rows.begin(), record.rows.end(),
                     [](const CfiRow& a, const CfiRow& b) { return a.address < b.address; });
    for (const CfiRow& row : record.rows) {
      if (row.address <= record.address || row.address >= end || row.rules.empty()) continue;
      text.Text("STACK CFI ").Hex(row.address).Text(" ").Text(row.rules);
      text.EndLine();
    }
    ++summary.cfi;
  }
  return summary;
}

}  // namespace zq::dump_syms
