/*
 * Builds an oversized crash report out of a real one. The demo is crashed first and its dump's
 * thread list is stretched; then dump_syms writes the demo's symbols, and each line passes through
 * PaddedNameLine on its way into the report. EXPECT does not end the function, so failed steps
 * need returns of their own.
 */
#include "test_support/hostile_report_linux.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support/child_process.h"
#include "test_support/minidump_builder.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::test {
namespace {

// |line| ("FUNC address size parameters name", "PUBLIC [m] address
// parameters name") with its name padded to |name_bytes|.
std::string PaddedNameLine(const std::string& line, std::size_t name_bytes) {
  const bool function = line.starts_with("FUNC ");
  if (!function && !line.starts_with("PUBLIC ")) return line;
  // The name follows the fixed fields; an optional "m" comes first.
  std::size_t fields = function ? 4 : 3;
  if (line.compare(line.find(' ') + 1, 2, "m ") == 0) ++fields;
  std::size_t at = 0;
  // Leaves |at| on the space before the name: in "PUBLIC 1a0 0 main" that is the third space,
  // index 12. A line with too few fields comes back unchanged.
  for (std::size_t i = 0; i < fields && at != std::string::npos; ++i) at = line.find(' ', at + 1);
  if (at == std::string::npos) return line;
  std::string padded = line;
  // With |name_bytes| 10, "main" gains six x's; a name already that long is kept whole.
  if (padded.size() - at - 1 < name_bytes) padded.append(name_bytes - (padded.size() - at - 1), 'x');
  return padded;
}

}  // namespace

HostileReport BuildHostileReport(const std::filesystem::path& root, std::size_t threads,
                                 std::size_t name_bytes) {
  const auto dump = CaptureDemoCrash(root, "segv");
  if (dump.empty()) return {};
  HostileReport report;
  report.dump = RepeatDumpThread(ReadFileOrEmpty(dump), 0, threads);
  EXPECT_FALSE(report.dump.empty()) << "the dump has no thread list";

  ChildProcessOptions dump_syms;
  dump_syms.program = MinidumpToolPath("dump_syms");
  dump_syms.arguments = {dump_syms.program, ProgramPath("zq_crash_demo")};
  const auto symbols = RunChildProcess(dump_syms);
  EXPECT_EQ(symbols.exit_code, 0) << symbols.standard_error;
  // Drops the finished dump too, so that a caller does not get one without symbols.
  if (symbols.exit_code != 0) return {};
  std::istringstream lines(symbols.standard_output);
  for (std::string line; std::getline(lines, line);) report.symbols += PaddedNameLine(line, name_bytes) + "\n";
  return report;
}

}  // namespace zq::test
