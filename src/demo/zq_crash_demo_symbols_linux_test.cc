// The demo's symbol file, written by zq_crash_add_symbols when the demo
// links: with it, Breakpad's minidump_stackwalk names the function of each
// crash kind with its source file and line in the reporter's dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "test_support/child_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// The 1-based number of the first line of the demo's source holding
// |fragment|, 0 when none does.
int SourceLineOf(const std::string& fragment) {
  std::ifstream source(ZQ_SOURCE_DIR "/src/demo/zq_crash_demo.cc");
  std::string line;
  for (int number = 1; number <= 10000 && std::getline(source, line); ++number) {
    if (line.find(fragment) != std::string::npos) return number;
  }
  return 0;
}

// The crashed thread's section of minidump_stackwalk's walk of |dump| with
// the symbols in |symbols|.
std::string CrashedThreadWalk(const fs::path& dump, const fs::path& symbols) {
  test::ChildProcessOptions options;
  options.program = test::MinidumpToolPath("minidump_stackwalk");
  options.arguments = {options.program, dump.string(), symbols.string()};
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  const std::string& walk = result.standard_output;
  const std::size_t start = walk.find("(crashed)");
  if (start == std::string::npos) return walk;
  return walk.substr(start, walk.find("\nThread ", start) - start);
}

TEST(DemoSymbols, StackwalkNamesTheCrashFunctionFileAndLine) {
  const fs::path symbols = ZQ_DEMO_SYMBOLS_DIR;
  ASSERT_TRUE(fs::is_directory(symbols / "zq_crash_demo")) << symbols;
  struct Case {
    const char* kind;
    const char* function;
    const char* statement;  // the source line the frame stands on
  } cases[] = {
      {"segv", "CrashWithNullWrite", "*reinterpret_cast<volatile int*>(address) = 1;"},
      {"abort", "CrashWithAbort", "std::abort();"},
      {"fpe", "CrashWithDivisionByZero", "dividend / zero"},
      {"ill", "CrashWithTrap", "__builtin_trap();"},
  };
  test::ScopedTempDir root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const int line = SourceLineOf(c.statement);
    ASSERT_GT(line, 0) << c.statement;
    const fs::path dump = test::CaptureDemoCrash(root.path(), c.kind, {"--type=renderer"});
    ASSERT_FALSE(dump.empty());
    const std::string walk = CrashedThreadWalk(dump, symbols);
    // " 1  zq_crash_demo!CrashWithAbort [zq_crash_demo.cc : 244 + 0x5]" (a
    // qualified name with its parameters when dump_syms finds them).
    const std::regex frame(std::string(R"(\n ?\d+  zq_crash_demo!(?:[^\n\[]*::)?)") + c.function +
                           R"((?:\(\))? \[zq_crash_demo\.cc : (\d+) \+ 0x[0-9a-f]+\]\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(walk, match, frame)) << walk.substr(0, 3000);
    EXPECT_EQ(std::stoi(match[1].str()), line) << walk.substr(0, 3000);
  }
}

}  // namespace
}  // namespace zq
