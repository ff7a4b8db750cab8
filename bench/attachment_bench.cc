// What attachments add to the hold of a crashed application: the demo
// crashes (segv, the arguments hand-off) without attachments and with eight
// of 256 KiB named at run time, in pairs of rounds; each round times the
// hold, from the crash until the process is gone, and reads the reporter's
// own figure of its release. The copies are made after the release, so the
// two should be within noise. Prints medians and the paired differences.
// Usage: attachment_bench BIN_DIR WORK_DIR [ROUNDS]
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
double TimeOneCrash(const std::string& bin, const std::string& work, const std::vector<std::string>& extra) {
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
    std::vector<std::string> arguments = {path, "--pause", "--crash=segv", "--handoff=args"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out);
  for (int waited = 0;; waited += 5) {
    std::ifstream text(out_path);
    const std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    if (content.find("ready") != std::string::npos) break;
    if (waited > 60000) {
      std::fprintf(stderr, "attachment_bench: the demo did not get ready: %s\n", content.c_str());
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
  constexpr char kUsage[] = "usage: attachment_bench BIN_DIR WORK_DIR [ROUNDS]\n";
  if (const int code = CheckPositionalArguments(argc, argv, "attachment_bench", kUsage, 2, 3); code >= 0) {
    return code;
  }
  const std::string bin = argv[1], work = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("attachment_bench: PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  fs::create_directories(work + "/config/ZqBench");
  // A crash server that refuses at once: the attachments are taken only for
  // an upload, which comes after the release.
  if (std::system(("printf '{\"zq_crash_reporter\":{\"app_name\":\"ZqBench\",\"crashpad_server_url\":"
                   "\"http://127.0.0.1:9/submit\"}}' | '" + bin + "/zq_crash_config' encrypt - -o '" + work +
                   "/config/zq_crash_reporter_config.dat'").c_str()) != 0) {
    std::fprintf(stderr, "attachment_bench: cannot write the configuration\n");
    return 1;
  }
  std::vector<std::string> attached;
  for (int i = 0; i < 8; ++i) {
    const std::string path = work + "/log" + std::to_string(i) + ".txt";
    std::ofstream(path, std::ios::binary) << std::string(256u << 10, static_cast<char>('a' + i));
    attached.push_back("--attachment=" + path);
  }
  const struct {
    const char* name;
    std::vector<std::string> extra;
  } kinds[] = {{"none", {}}, {"8 x 256 KiB", attached}};
  // Paired rounds: each round crashes once without and once with them.
  std::vector<std::vector<double>> holds(std::size(kinds)), releases(std::size(kinds));
  std::vector<double> differences;
  for (int round = 0; round < rounds; ++round) {
    double round_holds[std::size(kinds)] = {};
    for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
      round_holds[kind] = TimeOneCrash(bin, work, kinds[kind].extra);
      holds[kind].push_back(round_holds[kind]);
      if (const double release = ReleaseMs(work + "/demo_out.txt"); release >= 0) {
        releases[kind].push_back(release);
      }
      std::error_code error;
      fs::remove_all(work + "/cache", error);
    }
    differences.push_back(round_holds[1] - round_holds[0]);
  }
  std::printf("| attachments | hold ms | reporter start to release ms |\n|---|---|---|\n");
  for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
    std::printf("| %s | %.1f | %.1f |\n", kinds[kind].name, Median(holds[kind]), Median(releases[kind]));
  }
  std::vector<double> sorted = differences;
  std::sort(sorted.begin(), sorted.end());
  std::printf("paired difference of the hold (with - without), ms: median %.1f, min %.1f, max %.1f over %d rounds\n",
              Median(differences), sorted.front(), sorted.back(), rounds);
  return 0;
}
