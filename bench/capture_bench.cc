// How long a crashed application is held, against the physical limit of
// reading its memory (vm_copy) and against gcore, on the same process.
// Usage: capture_bench BIN_DIR WORK_DIR [ROUNDS]
//
// Each round prepares one zq_crash_demo process (heap and threads, paused),
// runs vm_copy and gcore on it in alternating order, then lets it crash and
// times the hold: from the crash until the process is gone, which covers
// the hand-off, the reporter's start, its steps, both dumps and the release.
// The reporter's own time is the hold less the dump writing that the
// reporter itself measured (its "application released" line). Prints
// medians and the median of the paired ratios per configuration; heap 0 is
// the demo as it is (about 6 MiB resident).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_arguments.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a command line through the shell and returns its wall time.
double TimeCommand(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Seconds(start);
}

struct Demo {
  pid_t pid = -1;
  int stdin_fd = -1;
};

// Starts the demo paused; returns once it is prepared.
Demo StartDemo(const std::string& bin, const std::string& work, int heap_mib, int threads) {
  int in[2];
  if (pipe(in) != 0) std::exit(1);
  // The demo and its reporter write to a file: a closed pipe would kill them.
  const std::string out_path = work + "/demo_out.txt";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Demo demo;
  demo.pid = fork();
  if (demo.pid == 0) {
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    close(in[1]);
    setenv("TMPDIR", work.c_str(), 1);
    setenv("crash_report_app_name", "ZqBench", 1);
    setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (work + "/cache").c_str(), 1);
    // The reporter's messages, among them its own timing, go to the file.
    setenv("ZQ_CRASH_REPORTER_DEBUG", "stdout", 1);
    setenv("ZQ_MAX_RSS_PROGRAM", (bin + "/zq_crash_reporter").c_str(), 1);
    setenv("ZQ_MAX_RSS_OUTPUT", (work + "/reporter_rss.txt").c_str(), 1);
    const std::string demo_path = bin + "/zq_crash_demo";
    const std::string heap = "--heap-mib=" + std::to_string(heap_mib);
    const std::string thread_count = "--threads=" + std::to_string(threads);
    const std::string reporter = "--reporter=" + bin + "/max_rss";
    execl(demo_path.c_str(), demo_path.c_str(), "--pause", "--crash=segv", "--handoff=block",
          heap.c_str(), thread_count.c_str(), reporter.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out);
  demo.stdin_fd = in[1];
  for (int waited = 0;; waited += 5) {
    std::ifstream text(out_path);
    const std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    if (content.find("ready") != std::string::npos) break;
    if (waited > 60000) {
      std::fprintf(stderr, "demo did not get ready: %s\n", content.c_str());
      std::exit(1);
    }
    usleep(5000);
  }
  return demo;
}

}  // namespace

// The number of lines of |path| (0 when it cannot be read).
int LineCount(const std::string& path) {
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The reporter's own figures of one run, from its "application released"
// line in |path|: the milliseconds from its start to the release, and those
// spent writing the dumps.
struct ReporterTiming {
  double release_ms = -1;
  double dumps_ms = -1;
};

ReporterTiming ReadReporterTiming(const std::string& path) {
  std::ifstream in(path);
  ReporterTiming timing;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("application released ");
    if (at == std::string::npos) continue;
    std::sscanf(line.c_str() + at, "application released %lf ms after the start, %lf ms",
                &timing.release_ms, &timing.dumps_ms);
  }
  return timing;
}

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: capture_bench BIN_DIR WORK_DIR [ROUNDS]\n";
  if (const int code = CheckPositionalArguments(argc, argv, "capture_bench", kUsage, 2, 3); code >= 0) {
    return code;
  }
  const std::string bin = argv[1], work = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  fs::create_directories(work + "/config");
  // The shared-block hand-off takes the application's name from the
  // configuration: the user-data copy names it.
  TimeCommand("printf '{\"zq_crash_reporter\":{\"app_name\":\"ZqBench\"}}' | '" + bin +
              "/zq_crash_config' encrypt - -o '" + work + "/config/zq_crash_reporter_config.dat'");
  std::printf("| heap MiB | threads | hold ms | reporter's own ms | dumps ms | reporter start to release ms | limit ms | gcore ms | hold/limit | gcore/hold | full dump MiB | reporter peak RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int heap : {0, 64, 256, 1024}) {
    for (int threads : {1, 50}) {
      std::vector<double> holds, owns, dumps, releases, limits, gcores, hold_ratio, gcore_ratio, sizes;
      fs::remove(work + "/reporter_rss.txt");
      for (int round = 0; round < rounds; ++round) {
        Demo demo = StartDemo(bin, work, heap, threads);
        const std::string pid = std::to_string(demo.pid);
        const std::string copy = "'" + bin + "/vm_copy' " + pid + " '" + work + "/limit.bin' >/dev/null";
        const std::string core = "gcore -o '" + work + "/core' " + pid + " >/dev/null 2>&1";
        double limit, gcore;
        if (round % 2 == 0) {
          limit = TimeCommand(copy);
          gcore = TimeCommand(core);
        } else {
          gcore = TimeCommand(core);
          limit = TimeCommand(copy);
        }
        fs::remove(work + "/limit.bin");
        fs::remove(work + "/core." + pid);
        const auto start = Clock::now();
        close(demo.stdin_fd);
        waitpid(demo.pid, nullptr, 0);
        const double hold = Seconds(start);
        std::error_code error;
        const std::string dump_dir = work + "/cache/ZqBench/crash_dumps";
        for (const auto& entry : fs::directory_iterator(dump_dir, error)) {
          const std::string name = entry.path().filename().string();
          if (name.ends_with("_full.dmp")) sizes.push_back(fs::file_size(entry.path()) / 1048576.0);
        }
        if (error) std::fprintf(stderr, "capture_bench: no dumps in %s: %s\n", dump_dir.c_str(), error.message().c_str());
        // The reporter goes on after the release (upload, events): its
        // wrapper writes its peak memory when it ends; wait for that line
        // before the round's folder goes.
        for (int wait = 0; wait < 600 && LineCount(work + "/reporter_rss.txt") <= round; ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const ReporterTiming timing = ReadReporterTiming(work + "/demo_out.txt");
        if (timing.dumps_ms < 0) {
          std::fprintf(stderr, "capture_bench: no timing line from the reporter in %s/demo_out.txt\n", work.c_str());
        } else {
          owns.push_back(hold * 1000 - timing.dumps_ms);
          dumps.push_back(timing.dumps_ms);
          releases.push_back(timing.release_ms);
        }
        fs::remove_all(work + "/cache", error);
        if (error) std::fprintf(stderr, "capture_bench: cannot clean up %s/cache: %s\n", work.c_str(), error.message().c_str());
        holds.push_back(hold);
        limits.push_back(limit);
        gcores.push_back(gcore);
        hold_ratio.push_back(hold / limit);
        gcore_ratio.push_back(gcore / hold);
      }
      std::vector<double> rss;
      std::ifstream rss_file(work + "/reporter_rss.txt");
      for (double kib; rss_file >> kib;) rss.push_back(kib / 1024);
      std::printf("| %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.0f | %.1f |\n",
                  heap == 0 ? "0 (demo)" : std::to_string(heap).c_str(), threads,
                  Median(holds) * 1000, Median(owns), Median(dumps), Median(releases),
                  Median(limits) * 1000, Median(gcores) * 1000, Median(hold_ratio),
                  Median(gcore_ratio), Median(sizes),
                  rss.empty() ? 0.0 : *std::max_element(rss.begin(), rss.end()));
      std::fflush(stdout);
    }
  }
  return 0;
}
