// zq_dump_syms on PE images: with a PDB as MSVC users build them (clang-14
// and lld-14), and with DWARF (mingw-w64). Ids are checked against
// llvm-readobj's reading of the same image, lines and inlined calls against
// the fixture's source, CFI against the image's exception table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "test_support/scoped_temp_dir.h"
#include "test_support/symbol_file_fixture.h"

namespace zq::test {
namespace {

std::string ReadObj(const std::vector<std::string>& arguments) {
  ChildProcessOptions options;
  options.program = "/usr/bin/llvm-readobj-14";
  options.arguments = {options.program};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  const auto result = RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return result.standard_output;
}

std::string Match(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

// "MODULE windows x86_64 <id> <pdb>" and "INFO CODE_ID <id> <image>" as
// llvm-readobj's reading of |image| gives them.
std::pair<std::string, std::string> ExpectedHeader(const fs::path& image, const std::string& pdb_name) {
  const std::string debug = ReadObj({"--coff-debug-directory", image.string()});
  const std::string guid = Match(debug, R"(PDBGUID: \(([0-9A-F ]+)\))");
  unsigned b[16] = {};
  EXPECT_EQ(std::sscanf(guid.c_str(), "%x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x", &b[0], &b[1], &b[2],
                        &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14],
                        &b[15]),
            16)
      << debug;
  char id[64];
  std::snprintf(id, sizeof id, "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%x", b[3], b[2], b[1],
                b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
                std::stoi(Match(debug, R"(PDBAge: (\d+))")));
  const std::string headers = ReadObj({"--file-headers", image.string()});
  char code[64];
  std::snprintf(code, sizeof code, "%08lX%lx", std::stoul(Match(headers, R"(TimeDateStamp: .*\(0x([0-9A-F]+)\))"), nullptr, 16),
                std::stoul(Match(headers, R"(SizeOfImage: (\d+))")));
  return {std::string("MODULE windows x86_64 ") + id + " " + pdb_name,
          std::string("INFO CODE_ID ") + code + " " + image.filename().string()};
}

// The inlined calls of Compute: Twice from the loop, Scale from each of
// Twice's lines; the lines inside Scale's code are Scale's own.
void ExpectComputeWithInlinedCalls(const ParsedSymbols& symbols, const std::string& text) {
  const ParsedFunction* compute = symbols.Function("fixture::Compute");
  ASSERT_NE(compute, nullptr) << text.substr(0, 3000);
  EXPECT_TRUE(std::any_of(compute->lines.begin(), compute->lines.end(), [](const ParsedLine& line) {
    return line.line == FixtureLine("call of Twice") && line.file.ends_with("fixture.cc");
  }));
  const int scale_first = FixtureLine("first line of Scale");
  const int scale_last = FixtureLine("last line of Scale");
  std::vector<int> scale_calls;
  bool twice = false;
  for (const ParsedInline& call : compute->inlines) {
    if (call.origin.find("Twice") != std::string::npos) {
      EXPECT_EQ(call.depth, 0);
      EXPECT_EQ(call.call_line, FixtureLine("call of Twice"));
      EXPECT_TRUE(call.call_file.ends_with("fixture.cc")) << call.call_file;
      twice = true;
    }
    if (call.origin.find("Scale") == std::string::npos) continue;
    EXPECT_EQ(call.depth, 1);
    scale_calls.push_back(call.call_line);
    for (const auto& [address, size] : call.ranges) {
      for (const ParsedLine& line : compute->lines) {
        if (line.address < address || line.address >= address + size || line.file.find("fixture.cc") == std::string::npos) continue;
        EXPECT_GE(line.line, scale_first);
        EXPECT_LE(line.line, scale_last);
      }
    }
  }
  EXPECT_TRUE(twice) << text.substr(0, 3000);
  std::sort(scale_calls.begin(), scale_calls.end());
  scale_calls.erase(std::unique(scale_calls.begin(), scale_calls.end()), scale_calls.end());
  EXPECT_EQ(scale_calls, (std::vector<int>{FixtureLine("first call of Scale"), FixtureLine("second call of Scale")}));
}

TEST(DumpSymsPe, PdbGivesIdsFunctionsLinesInlinedCallsAndCfi) {
  ScopedTempDir root;
  const BuiltFixture fixture = BuildFixture(root.path(), FixtureKind::kPeWithPdb);
  ASSERT_FALSE(fixture.binary.empty());
  const auto dumped = RunDumpSyms({fixture.binary.string()});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.standard_error;
  EXPECT_EQ(dumped.standard_error, "");
  const ParsedSymbols symbols = ParseSymbolFile(dumped.standard_output);
  EXPECT_TRUE(symbols.problems.empty()) << symbols.problems.front();
  const auto [module, info] = ExpectedHeader(fixture.binary, "fixture.pdb");
  EXPECT_EQ(symbols.module, module);
  EXPECT_EQ(symbols.info, info);
  ExpectComputeWithInlinedCalls(symbols, dumped.standard_output);
  const ParsedFunction* main = symbols.Function("main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(std::any_of(main->lines.begin(), main->lines.end(),
                          [](const ParsedLine& line) { return line.line == FixtureLine("call of Wait"); }));
  // Every entry of the exception table is a CFI record.
  const std::string unwind = ReadObj({"--unwind", fixture.binary.string()});
  std::size_t entries = 0;
  for (std::size_t at = unwind.find("RuntimeFunction {"); at != std::string::npos;
       at = unwind.find("RuntimeFunction {", at + 1)) {
    ++entries;
  }
  EXPECT_GT(entries, 10u);
  // And the stack probe that BigFrame calls, which the table leaves out.
  auto probe = std::find_if(symbols.publics.begin(), symbols.publics.end(),
                            [](const auto& entry) { return entry.second == "___chkstk_ms"; });
  ASSERT_NE(probe, symbols.publics.end()) << "no PUBLIC ___chkstk_ms";
  EXPECT_TRUE(symbols.HasCfiAt(probe->first));
  EXPECT_EQ(symbols.cfi.size(), entries + 1);
  EXPECT_TRUE(symbols.HasCfiAt(main->address));
  EXPECT_GT(symbols.cfi_rows, 0u);

  // The same text again, and the PDB given by hand gives it too.
  EXPECT_EQ(RunDumpSyms({fixture.binary.string()}).standard_output, dumped.standard_output);
  EXPECT_EQ(RunDumpSyms({fixture.binary.string(), fixture.pdb.string()}).standard_output, dumped.standard_output);
  EXPECT_EQ(RunDumpSyms({"-i", fixture.binary.string()}).standard_output, module + "\n" + info + "\n");
  // A PDB copied from Windows may differ in case from the name the image gives.
  fs::rename(fixture.pdb, fixture.pdb.parent_path() / "FIXTURE.PDB");
  EXPECT_EQ(RunDumpSyms({fixture.binary.string()}).standard_output, dumped.standard_output);
}

TEST(DumpSymsPe, PdbMustBelongToTheImage) {
  ScopedTempDir root;
  const BuiltFixture first = BuildFixture(root.path() / "first", FixtureKind::kPeWithPdb);
  const BuiltFixture second = BuildFixture(root.path() / "second", FixtureKind::kPeWithPdb);
  ASSERT_FALSE(first.binary.empty());
  ASSERT_FALSE(second.binary.empty());
  const auto refused = RunDumpSyms({first.binary.string(), second.pdb.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.standard_error.find("is not the one the image names"), std::string::npos) << refused.standard_error;

  // A PDB of another link beside the image is not read; without a PDB the
  // image still gives its CFI (and its run-time's DWARF), and a warning says
  // what is missing.
  fs::rename(second.pdb, first.pdb);
  const auto mismatched = RunDumpSyms({first.binary.string()});
  EXPECT_EQ(mismatched.exit_code, 0);
  EXPECT_NE(mismatched.standard_error.find("ignored"), std::string::npos) << mismatched.standard_error;
  EXPECT_NE(mismatched.standard_error.find("no PDB found"), std::string::npos) << mismatched.standard_error;
  const ParsedSymbols symbols = ParseSymbolFile(mismatched.standard_output);
  EXPECT_EQ(symbols.Function("Compute"), nullptr);
  EXPECT_GT(symbols.cfi.size(), 10u);
}

TEST(DumpSymsPe, MingwImageGivesItsDwarfUnderItsCodeViewName) {
  ScopedTempDir root;
  const BuiltFixture fixture = BuildFixture(root.path(), FixtureKind::kMingwPe);
  ASSERT_FALSE(fixture.binary.empty());
  const auto dumped = RunDumpSyms({fixture.binary.string()});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.standard_error;
  const ParsedSymbols symbols = ParseSymbolFile(dumped.standard_output);
  EXPECT_TRUE(symbols.problems.empty()) << symbols.problems.front();
  EXPECT_EQ(symbols.module, ExpectedHeader(fixture.binary, "fixture.pdb").first);
  ExpectComputeWithInlinedCalls(symbols, dumped.standard_output);
  const ParsedFunction* compute = symbols.Function("fixture::Compute");
  ASSERT_NE(compute, nullptr);
  EXPECT_TRUE(symbols.HasCfiAt(compute->address));
  EXPECT_EQ(RunDumpSyms({fixture.binary.string()}).standard_output, dumped.standard_output);
}

// The CFA rule of the STACK CFI record covering |address| in |text|: the
// INIT rule changed by every row at or before it.
std::string CfaRuleAt(const std::string& text, std::uint64_t address) {
  std::istringstream lines(text);
  std::string line, rule;
  bool inside = false;
  const std::regex init(R"(^STACK CFI INIT ([0-9a-f]+) ([0-9a-f]+) \.cfa: (\S+ \S+ \+))");
  const std::regex row(R"(^STACK CFI ([0-9a-f]+) \.cfa: (\S+ \S+ \+))");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, init)) {
      const std::uint64_t start = std::stoull(match[1], nullptr, 16);
      inside = address >= start && address < start + std::stoull(match[2], nullptr, 16);
      if (inside) rule = match[3];
    } else if (inside && std::regex_search(line, match, row) && std::stoull(match[1], nullptr, 16) <= address) {
      rule = match[2];
    }
  }
  return rule;
}

// mingw-w64's stack probe, linked in from assembly without unwind data and
// without a typed symbol: named, and unwound at every instruction up to its
// return as llvm-objdump's reading of its pushes and pops says.
TEST(DumpSymsPe, MingwStackProbeIsNamedAndUnwound) {
  ScopedTempDir root;
  const BuiltFixture fixture = BuildFixture(root.path(), FixtureKind::kMingwPe);
  ASSERT_FALSE(fixture.binary.empty());
  const auto dumped = RunDumpSyms({fixture.binary.string()});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.standard_error;
  const ParsedSymbols symbols = ParseSymbolFile(dumped.standard_output);
  auto probe = std::find_if(symbols.publics.begin(), symbols.publics.end(),
                            [](const auto& entry) { return entry.second == "___chkstk_ms"; });
  ASSERT_NE(probe, symbols.publics.end()) << "no PUBLIC ___chkstk_ms";
  const std::uint64_t image_base = 0x140000000;
  ChildProcessOptions options;
  options.program = "/usr/bin/llvm-objdump-14";
  char start[32], stop[32];
  std::snprintf(start, sizeof start, "--start-address=0x%llx", static_cast<unsigned long long>(image_base + probe->first));
  std::snprintf(stop, sizeof stop, "--stop-address=0x%llx", static_cast<unsigned long long>(image_base + probe->first + 0x80));
  options.arguments = {options.program, "-d", "--no-show-raw-insn", start, stop, fixture.binary.string()};
  const auto disassembly = RunChildProcess(options);
  ASSERT_EQ(disassembly.exit_code, 0) << disassembly.standard_error;
  std::istringstream lines(disassembly.standard_output);
  std::string line;
  int depth = 0, checked = 0;
  const std::regex instruction(R"(^\s*([0-9a-f]+):\s+(\w+))");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (!std::regex_search(line, match, instruction)) continue;
    const std::uint64_t address = std::stoull(match[1], nullptr, 16) - image_base;
    EXPECT_EQ(CfaRuleAt(dumped.standard_output, address), "$rsp " + std::to_string(8 + 8 * depth) + " +") << line;
    ++checked;
    if (match[2] == "pushq" || match[2] == "push") ++depth;
    if (match[2] == "popq" || match[2] == "pop") --depth;
    if (match[2] == "retq" || match[2] == "ret") break;
  }
  EXPECT_GE(checked, 10) << disassembly.standard_output;
  EXPECT_EQ(depth, 0);
}

}  // namespace
}  // namespace zq::test
