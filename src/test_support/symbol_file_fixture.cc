/*
 * Builds a small program with real compilers, runs the symbol dumper and the stack walker, and
 * reads symbol files back into structures that tests can query. The pieces chain: BuildFixture()
 * gives a binary for RunDumpSyms(), whose symbol text goes to ParseSymbolFile(), or to
 * StoreSymbolFile() and from that store to Stackwalk(). The parser collects all records first and
 * puts names in place of file and origin numbers at the end.
 */
#include "test_support/symbol_file_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/scoped_temp_dir.h"

namespace zq::test {
namespace {

constexpr char kFixtureSource[] = ZQ_SOURCE_DIR "/src/dump_syms/test_fixtures/fixture.cc";

// mingw-w64's GCC folder (its C++ headers and libgcc), which clang's
// windows-gnu target needs: /usr/lib/gcc/x86_64-w64-mingw32/<version>-posix.
fs::path MingwGccFolder() {
  std::error_code error;
  // With an error code passed in, a missing folder gives an empty loop rather than an exception,
  // and the caller gets an empty path.
  for (const auto& entry : fs::directory_iterator("/usr/lib/gcc/x86_64-w64-mingw32", error)) {
    if (entry.path().filename().string().ends_with("-posix")) return entry.path();
  }
  return {};
}

std::uint64_t Hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

}  // namespace

BuiltFixture BuildFixture(const fs::path& dir, FixtureKind kind) {
  BuiltFixture built;
  fs::create_directories(dir);
  ChildProcessOptions options;
  switch (kind) {
    case FixtureKind::kElf:
      built.binary = dir / "fixture";
      options.arguments = {"g++", "-O2", "-g", "-o", built.binary.string(), kFixtureSource};
      break;
    case FixtureKind::kPeWithPdb: {
      built.binary = dir / "fixture.exe";
      built.pdb = dir / "fixture.pdb";
      const fs::path gcc = MingwGccFolder();
      EXPECT_FALSE(gcc.empty()) << "no mingw-w64 GCC folder (scripts/setup installs g++-mingw-w64-x86-64-posix)";
      // -gcodeview makes clang write CodeView records, from which lld builds the PDB.
      options.arguments = {"clang++-14", "--target=x86_64-w64-windows-gnu", "-O2", "-g", "-gcodeview",
                           "-fuse-ld=lld", "-Wl,--pdb=" + built.pdb.string(),
                           "-isystem", (gcc / "include/c++").string(),
                           "-isystem", (gcc / "include/c++/x86_64-w64-mingw32").string(),
                           "-L" + gcc.string(), "-o", built.binary.string(), kFixtureSource};
      break;
    }
    case FixtureKind::kMingwPe:
      built.binary = dir / "fixture.exe";
      built.pdb = dir / "fixture.pdb";
      options.arguments = {"x86_64-w64-mingw32-g++-posix", "-O2", "-g", "-static",
                           "-Wl,--pdb=" + built.pdb.string(), "-o", built.binary.string(), kFixtureSource};
      break;
  }
  // Argument 0 is the compiler's bare name and so also gives the program's path: "g++" runs
  // /usr/bin/g++.
  options.program = "/usr/bin/" + options.arguments[0];
  const ChildProcessResult result = RunChildProcess(options);
  if (result.exit_code != 0 || !fs::exists(built.binary)) {
    ADD_FAILURE() << options.program << " could not build the fixture (scripts/setup installs the compilers): "
                  << result.standard_error.substr(0, 3000);
    return {};
  }
  return built;
}

int FixtureLine(const std::string& fragment) {
  std::ifstream source(kFixtureSource);
  std::string line;
  for (int number = 1; number <= 1000 && std::getline(source, line); ++number) {
    if (line.find(fragment) != std::string::npos) return number;
  }
  return 0;
}

ChildProcessResult RunDumpSyms(const std::vector<std::string>& arguments) {
  ChildProcessOptions options;
  options.program = ProgramPath("zq_dump_syms");
  options.arguments = {options.program};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  return RunChildProcess(options);
}

fs::path StoreSymbolFile(const fs::path& store, const std::string& symbol_file) {
  std::istringstream lines(symbol_file);
  std::string word, os, arch, id, name;
  lines >> word >> os >> arch >> id >> name;
  EXPECT_EQ(word, "MODULE");
  std::string stem = name;
  // A MODULE line ending in "ABC1 fixture.pdb" is stored as fixture.pdb/ABC1/fixture.sym; a name
  // without .pdb is kept whole. The size check keeps a bare ".pdb" from becoming an empty stem.
  if (stem.size() > 4 && stem.ends_with(".pdb")) stem.resize(stem.size() - 4);
  const fs::path path = store / name / id / (stem + ".sym");
  WriteFileOrFail(path, symbol_file);
  return path;
}

std::string Stackwalk(const fs::path& dump, const fs::path& store) {
  ChildProcessOptions options;
  options.program = MinidumpToolPath("minidump_stackwalk");
  options.arguments = {options.program, dump.string(), store.string()};
  const ChildProcessResult result = RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  return result.standard_output;
}

const ParsedFunction* ParsedSymbols::Function(const std::string& name) const {
  for (const ParsedFunction& function : functions) {
    // For "fixture::Compute(int)" the base is "fixture::Compute", which "Compute" matches through
    // the "::" ending; "Recompute" would not match. The first match wins, so a later overload is
    // not seen.
    const std::string base = function.name.substr(0, function.name.find('('));
    if (base == name || base.ends_with("::" + name)) return &function;
  }
  return nullptr;
}

bool ParsedSymbols::HasCfiAt(std::uint64_t address) const {
  // upper_bound() finds the first range that starts after |address|, so the one before it is the
  // nearest that can hold it; at begin() there is none. A range at 0x1000 of size 0x20 covers
  // 0x101f but not 0x1020.
  auto it = cfi.upper_bound(address);
  return it != cfi.begin() && address < std::prev(it)->first + std::prev(it)->second;
}

ParsedSymbols ParseSymbolFile(const std::string& text) {
  ParsedSymbols parsed;
  std::map<int, std::string> files;
  std::map<int, std::string> origins;
  struct PendingInline {
    ParsedInline record;
    int file = 0;
    int origin = 0;
  };
  // Holds one list per entry of parsed.functions, added together with it, so pending[f] belongs to
  // functions[f].
  std::vector<std::vector<PendingInline>> pending;
  std::istringstream input(text);
  std::string line;
  while (std::getline(input, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    std::string rest;
    if (kind == "MODULE") {
      parsed.module = line;
    } else if (kind == "INFO") {
      parsed.info = line;
    } else if (kind == "FILE" || kind == "INLINE_ORIGIN") {
      int number = -1;
      fields >> number;
      std::getline(fields >> std::ws, rest);
      (kind == "FILE" ? files : origins)[number] = rest;
    } else if (kind == "FUNC") {
      ParsedFunction function;
      std::string address;
      fields >> address;
      // An optional "m" may stand before the address. The parameter size is read only to reach the
      // name, which may hold spaces.
      if (address == "m") fields >> address;
      std::string size, parameters;
      fields >> size >> parameters;
      std::getline(fields >> std::ws, function.name);
      function.address = Hex(address);
      function.size = Hex(size);
      parsed.functions.push_back(function);
      pending.emplace_back();
    } else if (kind == "INLINE" && !parsed.functions.empty()) {
      PendingInline record;
      fields >> record.record.depth >> record.record.call_line >> record.file >> record.origin;
      std::string address, size;
      while (fields >> address >> size) record.record.ranges.emplace_back(Hex(address), Hex(size));
      pending.back().push_back(record);
    } else if (kind == "PUBLIC") {
      std::string address, parameters;
      fields >> address;
      if (address == "m") fields >> address;
      fields >> parameters;
      std::getline(fields >> std::ws, rest);
      parsed.publics[Hex(address)] = rest;
    } else if (kind == "STACK") {
      std::string cfi, init;
      fields >> cfi >> init;
      if (init == "INIT") {
        std::string address, size;
        fields >> address >> size;
        parsed.cfi[Hex(address)] = Hex(size);
      } else {
        ++parsed.cfi_rows;
      }
    } else if (!kind.empty() && kind.find_first_not_of("0123456789abcdef") == std::string::npos &&
               !parsed.functions.empty()) {
      ParsedLine record;
      std::string size;
      int file = -1;
      fields >> size >> record.line >> file;
      record.address = Hex(kind);
      record.size = Hex(size);
      record.file = std::to_string(file);
      parsed.functions.back().lines.push_back(record);
    } else {
      // Blank lines land here too, as do INLINE and line records that come before the first FUNC.
      parsed.problems.push_back(line);
    }
  }
  // Names are filled in only now, so FILE and INLINE_ORIGIN records may come after the records
  // that use them. An unknown number gives an empty name, which operator[] adds.
  for (std::size_t f = 0; f < parsed.functions.size(); ++f) {
    for (ParsedLine& record : parsed.functions[f].lines) record.file = files[std::stoi(record.file)];
    for (PendingInline& record : pending[f]) {
      record.record.call_file = files[record.file];
      record.record.origin = origins[record.origin];
      parsed.functions[f].inlines.push_back(record.record);
    }
  }
  return parsed;
}

}  // namespace zq::test
