// What a Breakpad text symbol file says about one module, before it is
// written: the records each reader fills and the writer puts in order.
// Addresses are relative to the module's load address (ELF: the first
// loadable segment's address; PE: the image base).
#ifndef ZQ_DUMP_SYMS_SYMBOL_MODULE_H_
#define ZQ_DUMP_SYMS_SYMBOL_MODULE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zq::dump_syms {

// [address, address + size).
struct AddressRange {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// One line record: the code at [address, address + size) comes from |line|
// of the module's file |file| (an index into SymbolModule::files).
struct LineRecord {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint32_t line = 0;
  std::uint32_t file = 0;
};

// A function inlined into a FUNC: |depth| 0 is inlined into the function
// itself, depth n into the inline record of depth n - 1 before it. Called
// from |call_line| of |call_file|; its name is SymbolModule::inline_origins
// [|origin|]. A parent comes before its children (depth-first order).
struct InlineRecord {
  std::uint32_t depth = 0;
  std::uint32_t call_line = 0;
  std::uint32_t call_file = 0;
  std::uint32_t origin = 0;
  std::vector<AddressRange> ranges;
};

// A FUNC record with its line and inline records.
struct FunctionRecord {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::string name;
  std::vector<LineRecord> lines;
  std::vector<InlineRecord> inlines;
};

// A PUBLIC record: a symbol-table name without size or lines. |rank| orders
// several names of one address, lowest first (the name a walk shows).
struct PublicRecord {
  std::uint64_t address = 0;
  std::string name;
  int rank = 0;
};

// A STACK CFI INIT record and the rows after it: |rules| are Breakpad's
// postfix rules (".cfa: $rsp 8 + .ra: .cfa -8 + ^"), each row's rules change
// those in force from its address on.
struct CfiRow {
  std::uint64_t address = 0;
  std::string rules;
};
struct CfiRecord {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::string rules;
  std::vector<CfiRow> rows;
};

// One module's records. The readers append in any order; WriteSymbolFile
// sorts, numbers and checks them.
struct SymbolModule {
  std::string os;          // "Linux", "windows"
  std::string arch;        // "x86_64"
  std::string debug_id;    // the id stack walkers look the file up by
  std::string debug_file;  // the file name they look it up by
  std::string code_id;     // INFO CODE_ID; empty: no INFO line
  std::string code_file;   // written after the code id when not empty
  std::vector<std::string> files;
  std::vector<std::string> inline_origins;
  std::vector<FunctionRecord> functions;
  std::vector<PublicRecord> publics;
  std::vector<CfiRecord> cfi;

  // The index of source file |name| in |files|, added when new.
  std::uint32_t InternFile(std::string_view name);
  // The index of inlined function |name| in |inline_origins|, added when new.
  std::uint32_t InternInlineOrigin(std::string_view name);

 private:
  std::unordered_map<std::string, std::uint32_t> file_index_;
  std::unordered_map<std::string, std::uint32_t> origin_index_;
};

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_SYMBOL_MODULE_H_
