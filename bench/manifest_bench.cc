// The installation manifest of 5000 files, 1 GiB in all, against md5sum
// over the same files in one run, both with the files in the page cache.
// Usage: manifest_bench WORK_DIR [ROUNDS]
//
// Builds the installation under WORK_DIR/install once (kept for later runs),
// reads it once to warm the cache, then alternates WriteInstallManifest (in
// this process) and md5sum (one process given every file) for ROUNDS rounds.
// Prints the medians and the median of the paired ratios, and checks that
// both agree on every digest.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_arguments.h"
#include "manifest/install_manifest.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 5000;
constexpr std::uint64_t kTotalBytes = 1ull << 30;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// 5000 files in 50 directories; sizes from a skewed distribution (many
// small files, a few large ones, as in an application's installation) that
// add up to exactly 1 GiB. Returns the paths relative to |root|.
std::vector<std::string> MakeInstallation(const fs::path& root) {
  std::mt19937_64 random(42);
  std::vector<double> weights(kFiles);
  std::exponential_distribution<double> skew(1.0);
  double sum = 0;
  for (double& w : weights) sum += (w = std::pow(skew(random), 3.0));
  std::vector<std::string> names;
  std::uint64_t assigned = 0;
  std::vector<char> buffer(1 << 20);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
    names.push_back(name);
    std::uint64_t size = i + 1 == kFiles ? kTotalBytes - assigned
                                         : static_cast<std::uint64_t>(weights[i] / sum * kTotalBytes);
    assigned += size;
    const fs::path path = root / name;
    if (fs::exists(path) && fs::file_size(path) == size) continue;
    fs::create_directories(path.parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(1);
    while (size > 0) {
      for (size_t k = 0; k + 8 <= buffer.size(); k += 8) {
        const std::uint64_t value = random();
        std::memcpy(&buffer[k], &value, 8);
      }
      const size_t piece = std::min<std::uint64_t>(size, buffer.size());
      if (write(fd, buffer.data(), piece) != static_cast<ssize_t>(piece)) std::exit(1);
      size -= piece;
    }
    close(fd);
  }
  return names;
}

// Runs md5sum on every file (from |root|, relative names) in one process,
// its output to |out_path|; returns the wall time.
double TimeMd5sum(const fs::path& root, const std::vector<std::string>& names,
                  const std::string& out_path) {
  std::vector<char*> argv = {const_cast<char*>("md5sum")};
  for (const auto& name : names) argv.push_back(const_cast<char*>(name.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || chdir(root.c_str()) != 0) _exit(127);
    execvp("md5sum", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "md5sum failed\n");
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: manifest_bench WORK_DIR [ROUNDS]\n";
  if (const int code = CheckPositionalArguments(argc, argv, "manifest_bench", kUsage, 1, 2); code >= 0) {
    return code;
  }
  const fs::path work = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path root = work / "install";
  const std::vector<std::string> names = MakeInstallation(root);
  const std::string md5sum_out = (work / "md5sum.txt").string();
  const std::string dump = (work / "bench.dmp").string();

  TimeMd5sum(root, names, md5sum_out);  // warms the cache
  std::vector<double> ours, theirs, ratios;
  nlohmann::json document;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    document = zq::WriteInstallManifest(root.string(), dump, {}).document;
    const double manifest = std::chrono::duration<double>(Clock::now() - start).count();
    const double md5sum = TimeMd5sum(root, names, md5sum_out);
    ours.push_back(manifest);
    theirs.push_back(md5sum);
    ratios.push_back(manifest / md5sum);
  }

  // Both must agree on every file.
  std::map<std::string, std::string> expected;
  if (FILE* in = std::fopen(md5sum_out.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, in)) {
      std::string text(line);
      if (text.size() > 35) expected[text.substr(34, text.size() - 35)] = text.substr(0, 32);
    }
    std::fclose(in);
  }
  const auto& files = document["files"];
  int mismatches = files.size() == expected.size() ? 0 : 1;
  for (const auto& [name, digest] : expected) {
    if (files.value(name, "") != digest) ++mismatches;
  }
  std::printf("files %zu, bytes %llu, rounds %d\n", files.size(),
              static_cast<unsigned long long>(kTotalBytes), rounds);
  std::printf("manifest median %.3f s, md5sum median %.3f s, median ratio %.3f (goal <= 1.1)\n",
              Median(ours), Median(theirs), Median(ratios));
  std::printf("digests %s\n", mismatches == 0 ? "agree" : "DIFFER");
  return mismatches == 0 ? 0 : 1;
}
