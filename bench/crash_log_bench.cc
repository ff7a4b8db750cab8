// How much the crash log adds to the hold of a crashed application: the
// demo crashes (segv, the arguments hand-off) with its crash log empty, full
// (100 records of 1 KiB) and damaged (60 MiB of line feeds), and each round
// times the hold, from the crash until the process is gone, and reads the
// reporter's own figure of its release. Prints medians per kind of log;
// the rounds take the kinds in turn.
// Usage: crash_log_bench BIN_DIR WORK_DIR [ROUNDS]
#include <fcntl.h>
#include <sys/prctl.h>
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The milliseconds from the reporter's start to the release, from its
// "application released" line in |path|; -1 without one.
double ReleaseMs(const std::string& path) {
  std::ifstream in(path);
  double release = -1;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("application released ");
    if (at != std::string::npos) std::sscanf(line.c_str() + at, "application released %lf", &release);
  }
  return release;
}

// Crashes the demo, paused until its standard input closes, and returns the
// hold in milliseconds: from the close until the process is gone. Waits for
// the reporter (this program's child, as the subreaper) to end.
double TimeOneCrash(const std::string& bin, const std::string& work) {
  int in[2];
  if (pipe(in) != 0) std::exit(1);
  const std::string out_path = work + "/demo_out.txt";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t demo = fork();
  if (demo == 0) {
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    close(in[1]);
    setenv("TMPDIR", work.c_str(), 1);
    setenv("crash_report_app_name", "ZqBench", 1);
    setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (work + "/cache").c_str(), 1);
    setenv("ZQ_CRASH_REPORTER_DEBUG", "stdout", 1);
    const std::string path = bin + "/zq_crash_demo";
    execl(path.c_str(), path.c_str(), "--pause", "--crash=segv", "--handoff=args", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out);
  for (int waited = 0;; waited += 5) {
    std::ifstream text(out_path);
    const std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    if (content.find("ready") != std::string::npos) break;
    if (waited > 60000) {
      std::fprintf(stderr, "crash_log_bench: the demo did not get ready: %s\n", content.c_str());
      std::exit(1);
    }
    usleep(5000);
  }
  sync();
  const auto start = Clock::now();
  close(in[1]);
  waitpid(demo, nullptr, 0);
  const double hold = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  return hold;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: crash_log_bench BIN_DIR WORK_DIR [ROUNDS]\n";
  if (const int code = CheckPositionalArguments(argc, argv, "crash_log_bench", kUsage, 2, 3); code >= 0) {
    return code;
  }
  const std::string bin = argv[1], work = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("crash_log_bench: PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  const std::string log_dir = work + "/config/ZqBench";
  fs::create_directories(log_dir);
  const std::string log = log_dir + "/crash_log.txt";
  std::string full;
  for (int i = 0; i < 100; ++i) full += "{\"record\":\"" + std::string(1000, 'r') + "\"}\n";
  const struct {
    const char* name;
    std::string content;
  } kinds[] = {
      {"empty", ""},
      {"100 records of 1 KiB", full},
      {"60 MiB of line feeds", std::string(std::size_t{60} << 20, '\n')},
  };
  // Rounds go through the kinds in turn, so that a busy spell of the
  // machine falls on every kind alike.
  std::vector<std::vector<double>> holds(std::size(kinds)), releases(std::size(kinds));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
      std::ofstream(log, std::ios::binary | std::ios::trunc) << kinds[kind].content;
      holds[kind].push_back(TimeOneCrash(bin, work));
      if (const double release = ReleaseMs(work + "/demo_out.txt"); release >= 0) {
        releases[kind].push_back(release);
      }
      std::error_code error;
      fs::remove_all(work + "/cache", error);
    }
  }
  std::printf("| crash log | hold ms | reporter start to release ms |\n|---|---|---|\n");
  for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
    std::printf("| %s | %.1f | %.1f |\n", kinds[kind].name, Median(holds[kind]), Median(releases[kind]));
  }
  return 0;
}
