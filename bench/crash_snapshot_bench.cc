// What the crash snapshot costs and gives: the copy into the shared area in
// the crash path, against the number of the process's mappings; and the
// hold of a crashed application whose reporter traces it (full capture)
// paired with one whose reporter may not (minimal dump from the snapshot).
// Usage: crash_snapshot_bench BIN_DIR WORK_DIR [ROUNDS]
//
// The copy is timed in this process (TakeCrashSnapshot on a context of its
// own, the maps read as in a crash) after it has split an anonymous
// mapping into that many; medians of 200 copies. The hold pairs runs of
// restricted_crasher (tests/reliability) started with the reporter and with
// no_trace_launcher in alternating order: the wall time from its start to
// its end (the same program start on both sides) and the reporter's own
// "application released" figure.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_arguments.h"
#include "crash_handler_linux.h"
#include "crash_snapshot_linux.h"
#include "protocol/crash_snapshot_area.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Microseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// Splits a fresh anonymous mapping into |count| mappings (every other page
// read-only), left in place for the rest of the run.
void AddMappings(int count) {
  if (count == 0) return;
  const long page = sysconf(_SC_PAGESIZE);
  auto* base = static_cast<char*>(mmap(nullptr, static_cast<std::size_t>(page) * count, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) std::exit(1);
  for (int i = 0; i < count; i += 2)
    mprotect(base + static_cast<long>(i) * page, static_cast<std::size_t>(page), PROT_READ);
}

std::size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

void TimeCopies() {
  zq::client::CrashState state;
  state.pid = getpid();
  zq::client::PrepareSnapshotArea(state);
  if (state.snapshot == nullptr) {
    std::fprintf(stderr, "no snapshot area\n");
    std::exit(1);
  }
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  ucontext_t context{};
  getcontext(&context);
  alignas(16) _libc_fpstate fp{};
  context.uc_mcontext.fpregs = &fp;
  std::printf("%-10s %-12s %-12s %-12s\n", "mappings", "maps_bytes", "median_us", "max_us");
  int added = 0;
  for (const int target : {0, 1000, 4000}) {
    AddMappings(target - added);
    added = target;
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      zq::client::TakeCrashSnapshot(state, 1, &info, &context);
      times.push_back(Microseconds(start, Clock::now()));
    }
    std::uint64_t maps_bytes = 0;
    std::memcpy(&maps_bytes, state.snapshot + zq::protocol::snapshot_offset::kMapsLength, 8);
    std::printf("%-10zu %-12llu %-12.1f %-12.1f\n", MappingCount(), static_cast<unsigned long long>(maps_bytes),
                Median(times), *std::max_element(times.begin(), times.end()));
  }
}

// The reporter's "application released N ms" figure in |path|; -1: none.
double ReleasedMs(const std::string& path) {
  std::ifstream in(path);
  double ms = -1;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("application released ");
    if (at != std::string::npos) std::sscanf(line.c_str() + at, "application released %lf", &ms);
  }
  return ms;
}

// One crash of restricted_crasher with |reporter|; its wall time in ms.
double CrashOnce(const std::string& bin, const std::string& work, const std::string& reporter,
                 const std::string& out_path) {
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    setenv("crash_report_app_name", "ZqSnapshotBench", 1);
    setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (work + "/cache").c_str(), 1);
    setenv("ZQ_CRASH_REPORTER_DEBUG", "stdout", 1);
    setenv("ZQ_NO_TRACE_REPORTER", (bin + "/zq_crash_reporter").c_str(), 1);
    const std::string program = bin + "/restricted_crasher";
    const std::string reporter_option = "--reporter=" + bin + "/" + reporter;
    execl(program.c_str(), program.c_str(), reporter_option.c_str(), "--handoff=block", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double ms = Microseconds(start, Clock::now()) / 1000;
  // The reporter goes on after the release (its closing steps): wait for
  // its output to end before the next run.
  usleep(300000);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] = "Usage: crash_snapshot_bench BIN_DIR WORK_DIR [ROUNDS]\n";
  if (const int code = CheckPositionalArguments(argc, argv, "crash_snapshot_bench", kUsage, 2, 3); code >= 0)
    return code;
  const std::string bin = argv[1];
  const std::string work = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  std::filesystem::create_directories(work);
  std::printf("copy into the crash snapshot area (in this process)\n");
  TimeCopies();
  std::printf("\nhold of a crashed application, %d paired rounds (ms)\n", rounds);
  std::vector<double> full_wall, minimal_wall, full_released, minimal_released;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool traced = (round + side) % 2 == 0;
      const std::string out = work + (traced ? "/full.txt" : "/minimal.txt");
      const double wall = CrashOnce(bin, work, traced ? "zq_crash_reporter" : "no_trace_launcher", out);
      (traced ? full_wall : minimal_wall).push_back(wall);
      (traced ? full_released : minimal_released).push_back(ReleasedMs(out));
    }
  }
  std::printf("%-10s %-14s %-14s\n", "capture", "wall_median", "released_median");
  std::printf("%-10s %-14.1f %-14.1f\n", "full", Median(full_wall), Median(full_released));
  std::printf("%-10s %-14.1f %-14.1f\n", "minimal", Median(minimal_wall), Median(minimal_released));
  return 0;
}
