// The writer's text: Breakpad's record order and syntax, the numbering of
// files and inline origins, and the records it must leave out because a
// stack walker would refuse or misread them.
#include "dump_syms/symbol_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zq::dump_syms {
namespace {

// Sets only what the MODULE line needs. With code_id left empty no INFO line appears, so a test
// that wants one sets it.
SymbolModule BaseModule() {
  SymbolModule module;
  module.os = "Linux";
  module.arch = "x86_64";
  module.debug_id = "539EEE7863DEE82F21F7742314F8C58D0";
  module.debug_file = "demo";
  return module;
}

// Takes the module by value because WriteSymbolFile sorts, trims and moves records in place; the
// caller's copy stays intact and can be written again.
std::string Write(SymbolModule module, WriteSummary* summary = nullptr, bool header_only = false) {
  std::ostringstream out;
  const WriteSummary written = WriteSymbolFile(&module, out, header_only);
  if (summary != nullptr) *summary = written;
  return out.str();
}

TEST(SymbolWriter, WritesEveryKindOfRecordInBreakpadsOrder) {
  SymbolModule module = BaseModule();
  module.code_id = "6B21ED543c000";
  module.code_file = "app.exe";
  // Interned first, b.cc gets index 0 and a.h index 1. The writer numbers by name, so they swap:
  // lines of b.cc end in 1 in the text, those of a.h in 0.
  const std::uint32_t source = module.InternFile("/src/b.cc");
  const std::uint32_t header = module.InternFile("/src/a.h");
  FunctionRecord caller{0x1000, 0x40, "Caller()", {}, {}};
  caller.lines = {{0x1000, 0x10, 12, source}, {0x1010, 0x8, 3, header}, {0x1018, 0x28, 13, source}};
  caller.inlines = {{0, 12, source, module.InternInlineOrigin("Inlined()"), {{0x1010, 0x8}}}};
  module.functions.push_back(caller);
  module.publics.push_back({0x2000, "exported", 0});
  // A row is written only strictly inside its record, here between 0x1000 and 0x1040, so 0x1001
  // passes.
  module.cfi.push_back({0x1000, 0x40, ".cfa: $rsp 8 + .ra: .cfa -8 + ^", {{0x1001, ".cfa: $rsp 16 +"}}});
  EXPECT_EQ(Write(module),
            "MODULE Linux x86_64 539EEE7863DEE82F21F7742314F8C58D0 demo\n"
            "INFO CODE_ID 6B21ED543c000 app.exe\n"
            "FILE 0 /src/a.h\n"
            "FILE 1 /src/b.cc\n"
            "INLINE_ORIGIN 0 Inlined()\n"
            "FUNC 1000 40 0 Caller()\n"
            "INLINE 0 12 1 0 1010 8\n"
            "1000 10 12 1\n"
            "1010 8 3 0\n"
            "1018 28 13 1\n"
            "PUBLIC 2000 0 exported\n"
            "STACK CFI INIT 1000 40 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
            "STACK CFI 1001 .cfa: $rsp 16 +\n");
  EXPECT_EQ(Write(module, nullptr, /*header_only=*/true),
            "MODULE Linux x86_64 539EEE7863DEE82F21F7742314F8C58D0 demo\n"
            "INFO CODE_ID 6B21ED543c000 app.exe\n");
}

TEST(SymbolWriter, SameRecordsInAnyOrderGiveTheSameText) {
  SymbolModule first = BaseModule();
  SymbolModule second = BaseModule();
  // The same files and functions, met in opposite orders.
  const std::uint32_t a1 = first.InternFile("a.cc"), b1 = first.InternFile("b.cc");
  // Here b.cc is index 0 and a.cc index 1, the reverse of the first module, so equal text proves
  // that stored indexes never reach the output.
  const std::uint32_t b2 = second.InternFile("b.cc"), a2 = second.InternFile("a.cc");
  first.functions = {{0x10, 4, "f", {{0x10, 4, 1, a1}}, {}}, {0x20, 4, "g", {{0x20, 4, 2, b1}}, {}}};
  second.functions = {{0x20, 4, "g", {{0x20, 4, 2, b2}}, {}}, {0x10, 4, "f", {{0x10, 4, 1, a2}}, {}}};
  first.publics = {{0x30, "p", 0}, {0x40, "q", 0}};
  second.publics = {{0x40, "q", 0}, {0x30, "p", 0}};
  // No record refers to this file, so it must get neither a number nor a FILE line.
  first.InternFile("unused.cc");
  EXPECT_EQ(Write(first), Write(second));
  EXPECT_EQ(Write(first).find("unused.cc"), std::string::npos);
}

TEST(SymbolWriter, LeavesOutWhatAWalkerWouldRefuse) {
  SymbolModule module = BaseModule();
  const std::uint32_t file = module.InternFile("a.cc");
  const std::uint32_t origin = module.InternInlineOrigin("inner");
  module.functions = {
      {0x100, 0x20, "kept", {{0xf0, 0x20, 1, file}, {0x108, 0x4, 0, file}, {0x110, 0x20, 2, file}}, {}},
      {0x100, 0x10, "alias at the same address", {}, {}},
      {0x110, 0x20, "overlapping", {}, {}},
      {0x200, 0, "empty", {}, {}},
  };
  // Order matters, as a record's parent is the latest one a level up. A dropped record still holds
  // its place in the path, which is how the depth 1 record at 0x400 is refused; the path is then
  // two deep, too short for depth 3.
  module.functions[0].inlines = {
      {0, 5, file, origin, {{0x104, 0x8}}},      // kept
      {1, 6, file, origin, {{0x106, 0x2}}},      // kept: inside its parent
      {1, 7, file, origin, {{0x106, 0x2}}},      // over its sibling
      {0, 8, file, origin, {{0x108, 0x8}}},      // reaches into its sibling
      {0, 9, file, origin, {{0x400, 0x8}}},      // outside the function
      {1, 10, file, origin, {{0x400, 0x1}}},     // its parent was left out
      {3, 11, file, origin, {{0x110, 0x1}}},     // no parent at depth 2
  };
  // Address 0x300 has two different names, hence PUBLIC m with the lower rank, a. Address 0x400
  // has one name twice, which is no second name, so it stays plain PUBLIC.
  module.publics = {{0x108, "inside kept", 0}, {0x300, "b", 1}, {0x300, "a", 0}, {0x400, "c", 0}, {0x400, "c", 0}};
  // Both rows lie outside 0x100..0x120 and vanish without being counted; dropped_cfi counts whole
  // records, here the overlapping one and the empty one.
  module.cfi = {{0x100, 0x20, ".cfa: $rsp 8 +", {{0x90, ".cfa: $rsp 9 +"}, {0x130, ".cfa: $rsp 10 +"}}},
                {0x110, 0x10, ".cfa: $rsp 8 +", {}},
                {0x500, 0, ".cfa: $rsp 8 +", {}}};
  WriteSummary summary;
  const std::string text = Write(module, &summary);
  EXPECT_EQ(text,
            "MODULE Linux x86_64 539EEE7863DEE82F21F7742314F8C58D0 demo\n"
            "FILE 0 a.cc\n"
            "INLINE_ORIGIN 0 inner\n"
            "FUNC m 100 20 0 kept\n"
            "INLINE 0 5 0 0 104 8\n"
            "INLINE 1 6 0 0 106 2\n"
            "100 10 1 0\n"
            "110 10 2 0\n"
            "PUBLIC m 300 0 a\n"
            "PUBLIC 400 0 c\n"
            "STACK CFI INIT 100 20 .cfa: $rsp 8 +\n");
  EXPECT_EQ(summary.functions, 1u);
  // The overlapping and the empty function; the alias is not counted.
  EXPECT_EQ(summary.dropped_functions, 2u);
  EXPECT_EQ(summary.inlines, 2u);
  EXPECT_EQ(summary.dropped_inlines, 5u);
  EXPECT_EQ(summary.cfi, 1u);
  EXPECT_EQ(summary.dropped_cfi, 2u);
}

TEST(SymbolWriter, NamesCannotBreakARecord) {
  SymbolModule module = BaseModule();
  module.debug_file = "two\nlines";
  // Were the line break kept, "2 3 4 5" would stand on a line of its own and read as a line
  // record.
  module.functions = {{0x10, 4, "f\n2 3 4 5", {}, {}}, {0x20, 4, "", {}, {}}};
  const std::string text = Write(module);
  EXPECT_NE(text.find("MODULE Linux x86_64 539EEE7863DEE82F21F7742314F8C58D0 two lines\n"), std::string::npos);
  EXPECT_NE(text.find("FUNC 10 4 0 f 2 3 4 5\n"), std::string::npos);
  EXPECT_NE(text.find("FUNC 20 4 0 <name omitted>\n"), std::string::npos);
}

}  // namespace
}  // namespace zq::dump_syms
