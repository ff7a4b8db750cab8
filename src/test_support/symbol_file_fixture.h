// What zq_dump_syms' whole-program tests share (Linux): the fixture program
// built for each kind of file, runs of the tool and of Breakpad's stack
// walker, and a reader of the symbol files the tool writes.
#ifndef ZQ_TEST_SUPPORT_SYMBOL_FILE_FIXTURE_H_
#define ZQ_TEST_SUPPORT_SYMBOL_FILE_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/child_process.h"

namespace zq::test {

namespace fs = std::filesystem;

// The fixture (test_fixtures/fixture.cc) built as an ELF file with DWARF
// (g++), a PE image with a PDB as MSVC users build (clang-14 and lld-14),
// or a PE image with DWARF (mingw-w64's g++; its CodeView record names a PDB
// that holds no symbols).
enum class FixtureKind { kElf, kPeWithPdb, kMingwPe };

struct BuiltFixture {
  fs::path binary;
  fs::path pdb;  // kPeWithPdb and kMingwPe
};

// Builds the fixture into |dir|; on failure adds a test failure with the
// compiler's messages and returns an empty binary path.
BuiltFixture BuildFixture(const fs::path& dir, FixtureKind kind);

// The 1-based number of the first line of the fixture's source holding
// |fragment|, 0 when none does.
int FixtureLine(const std::string& fragment);

// Runs the built zq_dump_syms with |arguments| (after argument 0).
ChildProcessResult RunDumpSyms(const std::vector<std::string>& arguments);

// Stores |symbol_file| under |store| where stack walkers look for it:
// <debug file>/<debug id>/<debug file without .pdb>.sym. Returns its path.
fs::path StoreSymbolFile(const fs::path& store, const std::string& symbol_file);

// Breakpad's minidump_stackwalk on |dump| with the symbols under |store|:
// its output, and a test failure when it fails.
std::string Stackwalk(const fs::path& dump, const fs::path& store);

// A symbol file read back.
struct ParsedLine {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  int line = 0;
  std::string file;
};
struct ParsedInline {
  int depth = 0;
  int call_line = 0;
  std::string call_file;
  std::string origin;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // address, size
};
struct ParsedFunction {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::string name;
  std::vector<ParsedLine> lines;
  std::vector<ParsedInline> inlines;
};
struct ParsedSymbols {
  std::string module;  // the MODULE line
  std::string info;    // the INFO CODE_ID line
  std::vector<ParsedFunction> functions;
  std::map<std::uint64_t, std::string> publics;
  std::map<std::uint64_t, std::uint64_t> cfi;  // STACK CFI INIT: address, size
  std::size_t cfi_rows = 0;                    // STACK CFI rows after them
  std::vector<std::string> problems;           // lines that are no well-formed record

  // The function named |name|, with or without its parameters and the
  // namespaces before it ("Compute" finds "fixture::Compute(int)"), null
  // when none is.
  const ParsedFunction* Function(const std::string& name) const;
  // Whether a STACK CFI INIT record covers |address|.
  bool HasCfiAt(std::uint64_t address) const;
};
ParsedSymbols ParseSymbolFile(const std::string& text);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_SYMBOL_FILE_FIXTURE_H_
