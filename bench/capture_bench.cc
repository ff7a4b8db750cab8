// How long a crashed application is held, against the physical limit of
// moving its memory into a file and against gcore, on processes prepared
// alike.
// Usage: capture_bench BIN_DIR WORK_DIR [ROUNDS] [HEAPS_MIB] [THREADS]
// (HEAPS_MIB and THREADS: comma-separated lists; by default every row).
//
// Each round prepares three zq_crash_demo processes alike (heap and threads,
// paused): this program copies one's memory into a new file (the limit: the
// loop of vm_copy_loop.h, timed in this process, no process started) and
// gcore dumps another, in alternating order, then the third crashes untouched (reading a process brings in the pages
// it never touched, which would swell its full dump), and the round times
// the hold: from the crash until the process is gone, which covers
// the hand-off, the reporter's start, its steps, both dumps and the release.
// The reporter's own time is the hold less the dump writing that the
// reporter itself measured (its "application released" line); it includes
// the system's ending of the process after the release, shown apart as the
// time a twin takes to end when killed. The full dump's write speed is its
// size over the time the reporter's step line gives its steps. Prints
// medians and the median of the paired ratios per configuration; heap 0 is
// the demo as it is (about 6 MiB resident).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <vector>

#include "bench_arguments.h"
#include "vm_copy_loop.h"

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

// Runs a command line through the shell and returns its wall time. The
// writes of earlier steps (gigabytes of dumps) are flushed first, so that
// their write-back does not fall into the timed step.
double TimeCommand(const std::string& command) {
  sync();
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Seconds(start);
}

struct Demo {
  pid_t pid = -1;
  int stdin_fd = -1;
};

// Starts the demo paused, its output in |work|/|name|; returns once it is
// prepared.
Demo StartDemo(const std::string& bin, const std::string& work, const std::string& name,
               int heap_mib, int threads) {
  int in[2];
  if (pipe(in) != 0) std::exit(1);
  // The demo and its reporter write to a file: a closed pipe would kill them.
  const std::string out_path = work + "/" + name;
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
    const std::string demo_path = bin + "/zq_crash_demo";
    const std::string heap = "--heap-mib=" + std::to_string(heap_mib);
    const std::string thread_count = "--threads=" + std::to_string(threads);
    // The reporter is the one beside the demo, as an application ships it.
    execl(demo_path.c_str(), demo_path.c_str(), "--pause", "--crash=segv", "--handoff=block",
          heap.c_str(), thread_count.c_str(), nullptr);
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

// The numbers of a comma-separated list ("1,50,800").
std::vector<int> NumberList(const std::string& text) {
  std::vector<int> numbers;
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    if (comma > from) numbers.push_back(std::atoi(text.substr(from, comma - from).c_str()));
    from = comma + 1;
  }
  return numbers;
}

}  // namespace

// The reporter's own figures of one run, from its "application released"
// line in |path|: the milliseconds from its start to the release, and those
// spent writing the dumps.
struct ReporterTiming {
  double release_ms = -1;
  double dumps_ms = -1;
  double full_dump_ms = -1;  // the steps of the full dump ("full ..."); -1 without the line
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
  in.clear();
  in.seekg(0);
  // "dump steps (ms): create 0.02, attach 0.31, ..., full prune 0.04, ..."
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("dump steps (ms): ");
    if (at == std::string::npos) continue;
    double sum = 0;
    bool any = false;
    for (std::size_t from = at + 17; from < line.size();) {
      const std::size_t comma = std::min(line.find(", ", from), line.size());
      const std::string step = line.substr(from, comma - from);
      const std::size_t space = step.rfind(' ');
      if (step.starts_with("full ") && space != std::string::npos) {
        sum += std::atof(step.c_str() + space + 1);
        any = true;
      }
      from = comma + 2;
    }
    if (any) timing.full_dump_ms = sum;
  }
  return timing;
}

// The high-water mark of |pid|'s resident memory (VmHWM) in MiB; 0 once it
// has ended.
double PeakResidentMib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

// The pid of this program's child whose name (comm, 15 bytes at most) is
// |name|, or -1.
pid_t ChildNamed(const std::string& name) {
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
  for (pid_t pid; children >> pid;) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return pid;
  }
  return -1;
}

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: capture_bench BIN_DIR WORK_DIR [ROUNDS] [HEAPS_MIB] [THREADS]\n";
  if (const int code = CheckPositionalArguments(argc, argv, "capture_bench", kUsage, 2, 5); code >= 0) {
    return code;
  }
  const std::string bin = argv[1], work = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::vector<int> heaps = argc > 4 ? NumberList(argv[4]) : std::vector<int>{0, 4, 64, 256, 1024};
  const std::vector<int> thread_counts = argc > 5 ? NumberList(argv[5]) : std::vector<int>{1, 50, 800};
  // The limit's buffers, touched once as a running writer's would be.
  std::vector<char> copy_buffer(std::size_t{4} << 20, 1);
  std::vector<std::uint64_t> pagemap_entries(65536, 1);
  // A small installation, as an application ships it: the reporter's
  // closing steps list and hash its files after every round.
  // The reporter, orphaned by the crash client's double fork, becomes this
  // program's child: no wrapper stands between the demo and it.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("capture_bench: PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  const std::string install = work + "/install";
  fs::create_directories(install);
  fs::create_directories(work + "/config");
  for (const char* name : {"zq_crash_demo", "zq_crash_reporter", "libquarlin.so",
                           "libzq_crash_client.so"}) {
    fs::copy_file(bin + "/" + name, install + "/" + name, fs::copy_options::overwrite_existing);
  }
  // The shared-block hand-off takes the application's name from the
  // configuration beside the reporter.
  TimeCommand("printf '{\"zq_crash_reporter\":{\"app_name\":\"ZqBench\"}}' | '" + bin +
              "/zq_crash_config' encrypt - -o '" + install + "/zq_crash_reporter_config.dat'");
  std::printf("| heap MiB | threads | hold ms | reporter's own ms | dumps ms | reporter start to release ms | process exit ms | limit ms | gcore ms | hold/limit | full dump/limit | gcore/hold | full dump MiB | full dump MB/s | regular dump MB | reporter peak RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int heap : heaps) {
    for (int threads : thread_counts) {
      std::vector<double> holds, owns, dumps, releases, exits, limits, gcores, hold_ratio, full_ratio, gcore_ratio,
          sizes, speeds, regular_sizes, rss;
      fs::remove(work + "/reporter_rss.txt");
      for (int round = 0; round < rounds; ++round) {
        const Demo copied = StartDemo(install, work, "copied_out.txt", heap, threads);
        const Demo cored = StartDemo(install, work, "cored_out.txt", heap, threads);
        const Demo demo = StartDemo(install, work, "demo_out.txt", heap, threads);
        const std::string core = "gcore -o '" + work + "/core' " + std::to_string(cored.pid) + " >/dev/null 2>&1";
        double limit, gcore;
        const auto copy = [&] {
          sync();
          const auto start = Clock::now();
          if (zq::bench::CopyProcessMemory(copied.pid, work + "/limit.bin", copy_buffer, pagemap_entries) < 0)
            std::fprintf(stderr, "capture_bench: the limit's copy failed\n");
          return Seconds(start);
        };
        if (round % 2 == 0) {
          limit = copy();
          gcore = TimeCommand(core);
        } else {
          gcore = TimeCommand(core);
          limit = copy();
        }
        fs::remove(work + "/limit.bin");
        fs::remove(work + "/core." + std::to_string(cored.pid));
        // How long the system takes to end a process of this size: the hold
        // ends only when the crashed process is gone.
        for (const Demo& twin : {copied, cored}) {
          const auto killed = Clock::now();
          kill(twin.pid, SIGKILL);
          waitpid(twin.pid, nullptr, 0);
          if (twin.pid == copied.pid) exits.push_back(Seconds(killed) * 1000);
          close(twin.stdin_fd);
        }
        sync();
        const auto start = Clock::now();
        close(demo.stdin_fd);
        waitpid(demo.pid, nullptr, 0);
        const double hold = Seconds(start);
        std::error_code error;
        const std::string dump_dir = work + "/cache/ZqBench/crash_dumps";
        for (const auto& entry : fs::directory_iterator(dump_dir, error)) {
          const std::string name = entry.path().filename().string();
          if (name.ends_with("_full.dmp")) sizes.push_back(fs::file_size(entry.path()) / 1048576.0);
          else if (name.ends_with(".dmp")) regular_sizes.push_back(fs::file_size(entry.path()) / 1e6);
        }
        if (error) std::fprintf(stderr, "capture_bench: no dumps in %s: %s\n", dump_dir.c_str(), error.message().c_str());
        // The reporter goes on after the release (upload, events, the
        // manifest) as this program's child (the subreaper); the round's
        // folder goes only after its end. Its peak memory is its VmHWM, read
        // until it ends (its rusage would count the crashed process's
        // memory, which it shared until its execve).
        if (const pid_t reporter = ChildNamed("zq_crash_report"); reporter <= 0) {
          std::fprintf(stderr, "capture_bench: the reporter is not among this program's children\n");
        } else {
          double peak = 0;
          while (waitpid(reporter, nullptr, WNOHANG) != reporter) {
            peak = std::max(peak, PeakResidentMib(reporter));
            usleep(2000);
          }
          // Nothing when it had ended before the first look.
          if (peak > 0) rss.push_back(peak);
        }
        const ReporterTiming timing = ReadReporterTiming(work + "/demo_out.txt");
        if (timing.dumps_ms < 0) {
          std::fprintf(stderr, "capture_bench: no timing line from the reporter in %s/demo_out.txt\n", work.c_str());
        } else {
          owns.push_back(hold * 1000 - timing.dumps_ms);
          dumps.push_back(timing.dumps_ms);
          releases.push_back(timing.release_ms);
        }
        if (timing.full_dump_ms > 0 && !sizes.empty()) {
          speeds.push_back(sizes.back() * 1.048576 / timing.full_dump_ms * 1000);
          full_ratio.push_back(timing.full_dump_ms / 1000 / limit);
        }
        fs::remove_all(work + "/cache", error);
        if (error) std::fprintf(stderr, "capture_bench: cannot clean up %s/cache: %s\n", work.c_str(), error.message().c_str());
        holds.push_back(hold);
        limits.push_back(limit);
        gcores.push_back(gcore);
        hold_ratio.push_back(hold / limit);
        gcore_ratio.push_back(gcore / hold);
      }
      std::printf("| %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.2f | %.0f | %.0f | %.2f | %.1f |\n",
                  heap == 0 ? "0 (demo)" : std::to_string(heap).c_str(), threads,
                  Median(holds) * 1000, Median(owns), Median(dumps), Median(releases), Median(exits),
                  Median(limits) * 1000, Median(gcores) * 1000, Median(hold_ratio), Median(full_ratio),
                  Median(gcore_ratio), Median(sizes), Median(speeds), Median(regular_sizes),
                  rss.empty() ? 0.0 : *std::max_element(rss.begin(), rss.end()));
      std::fflush(stdout);
    }
  }
  return 0;
}
