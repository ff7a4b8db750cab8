// zq_dump_syms against Breakpad's dump_syms: time and coverage of the symbol
// files each writes for the demo and for the C library with its debug file
// (libc6-dbg).
// Usage: dump_syms_bench [ROUNDS]   (default 5)
//
// Each round runs every tool on every input once, in turn, its output to
// /dev/null; the figures are medians of the rounds: wall time and CPU time
// (user + system of the child). Breakpad runs twice per round: as it is used
// by default, and with -d, which adds inline records as zq_dump_syms does
// (the like-for-like ratio). Coverage counts the records of one run of each
// and the bytes of code their FUNC and line records cover.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_arguments.h"

// Starts each symbol dumper as a child process, times it, parses the text it prints and sets the
// results side by side. The main function builds a list of commands per input with zq_dump_syms at
// the front, and Compare relies on that order because entry 0 is what every other tool is measured
// against. Timing and counting use separate runs: the timed ones discard their output, and one
// more per tool is captured for Measure. The C library comparison needs two lookups first, the
// library's path and then its debug folder, and is left out when either comes back empty.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: dump_syms_bench [ROUNDS]\n"
    "zq_dump_syms against Breakpad's dump_syms on the demo and on the C library with its\n"
    "debug file (libc6-dbg): median wall and CPU time of ROUNDS rounds (default 5), and\n"
    "the FUNC, line and inline records each writes.\n";

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  // The raw wait status, not the exit code: a tool that exits with 1 shows 256 here. It stays -1
  // when the tool could not be started.
  int status = -1;
  std::string output;  // when captured
};

// Runs |arguments|, its standard output captured or sent to /dev/null.
Run RunTool(const std::vector<std::string>& arguments, bool capture) {
  Run run;
  std::vector<char*> argv;
  // The pointers lead into |arguments|, which must outlive the spawn; the cast only suits the
  // signature of posix_spawn, which does not write to the strings.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture && pipe(pipe_fds) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  } else {
    // Also taken when the pipe cannot be made; the run then goes ahead with an empty output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading: while it is open, read never reports the
  // end of the output and the loop below would hang.
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (spawned != 0) {
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    return run;
  }
  if (pipe_fds[0] >= 0) {
    char buffer[1 << 16];
    // Reading comes before waiting, because a child with more output than the pipe holds blocks
    // until someone drains it and would never exit.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
  }
  struct rusage usage {};
  // wait4 gives the usage of this one child, so figures of earlier runs do not add up in it.
  wait4(pid, &run.status, 0, &usage);
  run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Seconds and microseconds both become milliseconds: 1 s and 250000 us give 1250.
  run.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return run;
}

// Takes a copy because it sorts. An even count averages the middle two, so 1, 2, 3, 10 gives 2.5;
// no values give 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What a symbol file holds.
struct Coverage {
  std::size_t functions = 0, lines = 0, inlines = 0, publics = 0, cfi = 0, cfi_rows = 0;
  // Plain sums of the record sizes: code covered by two records counts twice.
  std::uint64_t function_bytes = 0, line_bytes = 0;
  std::set<std::uint64_t> function_starts;
};

Coverage Measure(const std::string& text) {
  Coverage coverage;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, address, size;
    fields >> kind;
    if (kind == "FUNC") {
      fields >> address;
      // An optional "m" may stand before the address: in "FUNC m 1a0 2c 0 f" the address is 1a0
      // and the size 2c, which is 44 bytes.
      if (address == "m") fields >> address;
      fields >> size;
      ++coverage.functions;
      coverage.function_bytes += std::stoull(size, nullptr, 16);
      coverage.function_starts.insert(std::stoull(address, nullptr, 16));
    } else if (kind == "INLINE") {
      ++coverage.inlines;
    } else if (kind == "PUBLIC") {
      ++coverage.publics;
    } else if (kind == "STACK") {
      // The two words after STACK land in |address| and |size|: "STACK CFI INIT 1000 20" leaves
      // INIT in |size|, while "STACK CFI 1004" leaves 1004 there and counts as a row.
      fields >> address >> size;
      ++(size == "INIT" ? coverage.cfi : coverage.cfi_rows);
    } else if (!kind.empty() && kind.find_first_not_of("0123456789abcdef") == std::string::npos) {
      fields >> size;
      ++coverage.lines;
      coverage.line_bytes += std::stoull(size, nullptr, 16);
    }
  }
  return coverage;
}

// The C library this program runs with, from its own mappings.
std::string LibcPath() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    // The path is the last column and the columns before it hold no slash, so the first slash
    // starts it.
    if (slash != std::string::npos && line.find("/libc.so.6") != std::string::npos) return line.substr(slash);
  }
  return std::string();
}

// The folder of libc6-dbg's debug file of |library|, found by the build id
// zq_dump_syms reports ("INFO CODE_ID <build id>"), or empty.
std::string DebugFolder(const std::string& zq_dump_syms, const std::string& library) {
  const Run header = RunTool({zq_dump_syms, "-i", library}, true);
  const std::size_t at = header.output.find("INFO CODE_ID ");
  if (at == std::string::npos) return std::string();
  // 13 is the length of "INFO CODE_ID "; the id runs from there to the end of the line.
  std::string id = header.output.substr(at + 13, header.output.find('\n', at) - at - 13);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  // The first two digits name the folder and the rest the file: abcdef12 is looked up as
  // ab/cdef12.debug. Lower case matters because file names are case-sensitive.
  const std::string folder = "/usr/lib/debug/.build-id/" + id.substr(0, 2);
  return fs::exists(folder + "/" + id.substr(2) + ".debug") ? folder : std::string();
}

struct Tool {
  const char* name;
  std::vector<std::string> command;  // the input follows
};

void Compare(const std::string& title, const std::vector<Tool>& tools, int rounds) {
  std::printf("\n== %s\n", title.c_str());
  std::vector<std::vector<double>> wall(tools.size()), cpu(tools.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t t = 0; t < tools.size(); ++t) {
      const Run run = RunTool(tools[t].command, false);
      // A failed run is reported, but its times still enter the medians.
      if (run.status != 0) std::printf("   %s failed (status %d)\n", tools[t].name, run.status);
      wall[t].push_back(run.wall_ms);
      cpu[t].push_back(run.cpu_ms);
    }
  }
  std::printf("   %-26s %9s %9s %7s %8s %7s %8s %7s %8s %10s %10s\n", "tool", "wall ms", "cpu ms", "FUNC", "lines",
              "INLINE", "PUBLIC", "CFI", "CFI rows", "FUNC bytes", "line bytes");
  std::vector<Coverage> coverage;
  for (std::size_t t = 0; t < tools.size(); ++t) {
    // This run is not timed, so the cost of passing the output through a pipe stays out of the
    // figures.
    coverage.push_back(Measure(RunTool(tools[t].command, true).output));
    const Coverage& c = coverage.back();
    std::printf("   %-26s %9.1f %9.1f %7zu %8zu %7zu %8zu %7zu %8zu %10llu %10llu\n", tools[t].name, Median(wall[t]),
                Median(cpu[t]), c.functions, c.lines, c.inlines, c.publics, c.cfi, c.cfi_rows,
                static_cast<unsigned long long>(c.function_bytes), static_cast<unsigned long long>(c.line_bytes));
  }
  for (std::size_t t = 1; t < tools.size(); ++t) {
    std::size_t shared = 0;
    // A set's count is 0 or 1, so the sum is the number of addresses both files have.
    for (std::uint64_t start : coverage[t].function_starts) shared += coverage[0].function_starts.count(start);
    // Ratios below 1 mean the first tool is faster: 100 ms against 200 ms prints 0.50x.
    std::printf("   %s / %s: wall %.2fx, cpu %.2fx; %zu of its %zu FUNC addresses are FUNC in %s's file too\n",
                tools[0].name, tools[t].name, Median(wall[0]) / Median(wall[t]), Median(cpu[0]) / Median(cpu[t]),
                shared, coverage[t].function_starts.size(), tools[0].name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const int code = CheckPositionalArguments(argc, argv, "dump_syms_bench", kUsage, 0, 1); code >= 0) return code;
  // At least one round, since without any the medians would be 0 and the ratios meaningless.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Sibling programs are looked up beside this executable, whatever the working directory.
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string zq = (bin / "zq_dump_syms").string();
  const std::string demo = (bin / "zq_crash_demo").string();
  const std::string breakpad = ZQ_MINIDUMP_TOOLS_DIR "/dump_syms";
  if (!fs::exists(zq) || !fs::exists(demo)) {
    std::fprintf(stderr, "dump_syms_bench: build zq_dump_syms and zq_crash_demo first (%s)\n", bin.c_str());
    return 1;
  }
  const bool have_breakpad = fs::exists(breakpad);
  if (!have_breakpad) std::printf("Breakpad's dump_syms is not installed (%s): zq_dump_syms alone\n", breakpad.c_str());
  std::printf("dump_syms_bench: %d rounds, medians\n", rounds);

  // Only Breakpad's commands get |breakpad_extra|, placed after the input; for the C library it is
  // the debug folder.
  auto tools_for = [&](const std::string& input, const std::vector<std::string>& breakpad_extra) {
    std::vector<Tool> tools = {{"zq_dump_syms", {zq, input}}};
    if (have_breakpad) {
      std::vector<std::string> plain = {breakpad, input}, inlines = {breakpad, "-d", input};
      plain.insert(plain.end(), breakpad_extra.begin(), breakpad_extra.end());
      inlines.insert(inlines.end(), breakpad_extra.begin(), breakpad_extra.end());
      tools.push_back({"dump_syms -d (inlines)", inlines});
      tools.push_back({"dump_syms", plain});
    }
    return tools;
  };
  Compare("the demo: " + demo, tools_for(demo, {}), rounds);
  const std::string libc = LibcPath();
  const std::string debug = libc.empty() ? std::string() : DebugFolder(zq, libc);
  if (debug.empty()) {
    std::printf("\nno debug file of the C library (%s): install libc6-dbg\n", libc.c_str());
    // Still a success, as the demo's comparison has already been printed.
    return 0;
  }
  Compare("the C library with its debug file: " + libc + " (" + debug + ")", tools_for(libc, {debug}), rounds);
  return 0;
}
