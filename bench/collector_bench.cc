// The collector's figures: answer time of uploads while stacks are walked
// behind them, walks per second, the list (plain and filtered) and report
// pages with 10 000 reports in 500 groups, and the collector's resident memory at 100 and at
// 10 000 reports. The dump is a real one: the demo crashed under the
// reporter. Usage: collector_bench [--uploads=N] [--reports=N] [--groups=N]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/encryptor.h"
#include "config/hex.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Picks a sorted value by rank, without interpolating: the index p * (n - 1) is cut to a whole
// number. With 200 values, p 0.5 gives 99.5 and so index 99, the lower of the two middle ones; p
// 0.9 gives index 179 and p 1.0 the maximum. |values| must not be empty, as size() - 1 would wrap
// around; the callers pass at least one.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

// Runs |argv| with |environment| added; waits for it.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  const pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer instead of copying the text, so the strings must live until execv;
    // |environment| outlives it. This runs in the child, so the benchmark's own environment stays
    // as it was.
    for (const auto& variable : environment) putenv(const_cast<char*>(variable.c_str()));
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> pointers;
    for (const auto& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
    // child copied from the benchmark.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The raw wait status, not an exit code. CaptureDump ignores it, because the demo is meant to
  // die of a signal; it looks for the dump instead.
  return status;
}

// A regular dump of the demo crashed with 16 threads, captured by the reporter.
fs::path CaptureDump(const fs::path& bin, const fs::path& work) {
  std::string ciphertext;
  zq::EncryptConfig(R"({"zq_crash_reporter":{"app_name":"ZqBench"}})", &ciphertext);
  fs::create_directories(work / "config" / "ZqBench");
  std::ofstream(work / "config" / "zq_crash_reporter_config.dat") << zq::HexEncode(ciphertext);
  Run({(bin / "zq_crash_demo").string(), "--crash=segv", "--handoff=args", "--threads=16"},
      {"HOME=" + work.string(), "TMPDIR=" + work.string(), "XDG_CONFIG_HOME=" + (work / "config").string(),
       "crash_report_app_name=ZqBench"});
  // HOME is |work| for the demo, hence the .cache folder below it. The dumps are written while the
  // crashed process is still held, so they are looked for as soon as Run returns.
  for (const auto& entry : fs::directory_iterator(work / ".cache" / "ZqBench" / "crash_dumps")) {
    const std::string name = entry.path().string();
    // A full dump's name ends with .dmp as well, so both tests are needed. If only full dumps are
    // found, the empty path below makes main stop with 1.
    if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) return entry.path();
  }
  return {};
}

// The collector on a free port; counts the walks it reports.
class Collector {
 public:
  // Starts the program with its standard output on a pipe, then reads that output until a line
  // names the port the system chose for --port=0. When the constructor returns, port() is final;
  // it is 0 if the output ended without an address.
  Collector(const fs::path& program, const fs::path& storage) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], 1);
      execl(program.c_str(), program.c_str(), "--port=0", ("--storage=" + storage.string()).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must drop its own write end: otherwise fgets would never see the end of the
    // output after the collector exits, and both the loop below and the reader thread would block.
    close(pipe_fds[1]);
    out_ = fdopen(pipe_fds[0], "r");
    char line[4096];
    while (port_ == 0 && std::fgets(line, sizeof line, out_) != nullptr) {
      const std::string text = line;
      const auto at = text.find("http://127.0.0.1:");
      if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 17);
    }
    // Started only after the port is found, so that two readers never share |out_|. It also keeps
    // the pipe drained for the collector's whole life; a full pipe would block the collector's
    // writes and distort the timings.
    reader_ = std::thread([this] {
      char text[65536];
      while (std::fgets(text, sizeof text, out_) != nullptr) {
        if (std::strstr(text, " walked: ") != nullptr) ++walked_;
      }
    });
  }
  ~Collector() {
    // The order matters: the collector's end closes the pipe, which ends the reader's loop, so
    // join can return, and only then is |out_| closed. Joining first would wait forever. The test
    // of |pid_| matters too, since kill with -1 signals every process the user may signal.
    if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
    if (out_ != nullptr) std::fclose(out_);
  }
  int port() const { return port_; }
  int walked() const { return walked_; }
  // Resident memory in KiB.
  long RssKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::FILE* out_ = nullptr;
  // Raised by the reader thread while main polls it through walked(), hence atomic.
  std::atomic<int> walked_ = 0;
  std::thread reader_;
};

// Writes |count| reports in |groups| groups straight into |storage|, as the
// collector stores them, walked stacks included.
void WriteReports(const fs::path& storage, int count, int groups) {
  fs::create_directories(storage);
  fs::permissions(storage, fs::perms::owner_all);
  for (int i = 0; i < count; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    // Reports are dealt out in turn: 10000 in 500 groups makes 20 each.
    const int group = i % groups;
    // Spread over the last 40 days, so that the trends have something to draw.
    const std::time_t when = std::time(nullptr) - (i % 40) * 86400 - (i % 1440) * 60;
    std::tm utc{};
    gmtime_r(&when, &utc);
    char time[40];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:00.000Z", &utc);
    nlohmann::json frames = nlohmann::json::array();
    // Only the top frame's function depends on the group (Function17(int) in group 17); the 19
    // frames below are the same in every report.
    for (int f = 0; f < 20; ++f) {
      frames.push_back({{"module", "app"}, {"offset", "0x" + std::to_string(f)},
                        {"function", "Function" + std::to_string(f == 0 ? group : f) + "(int)"},
                        {"file", "/src/app.cc"}, {"line", 10 + f}, {"trust", f == 0 ? "context" : "cfi"}});
    }
    const nlohmann::json stacks = {{"status", "walked"}, {"symbols", true}, {"os", "Linux"},
                                   {"crash", {{"reason", "SIGSEGV"}, {"address", "0x0"}, {"thread", 0}}},
                                   {"modules", {{{"code_file", "app"}, {"debug_file", "app"}, {"debug_id", "AB"}}}},
                                   {"threads", {{{"index", 0}, {"crashed", true}, {"frames", frames}}}}};
    // The remainders by 3, 5 and 4 mix process types, versions 1.0 to 1.4 and products, so that
    // the filters main asks for match a part of the reports only.
    const nlohmann::json record = {{"id", id}, {"received_time", time}, {"remote_address", "127.0.0.1"},
                                   {"annotations", {{"ptype", i % 3 ? "renderer" : "browser"}, {"_version", "1." + std::to_string(i % 5)},
                                                   {"prod", i % 4 ? "ZqApp" : "ZqTool"}}},
                                   {"query", nlohmann::json::object()}, {"dump_size", 1000},
                                   {"crash", {{"reason", "SIGSEGV"}}}};
    std::ofstream(storage / (std::string(id) + ".json")) << record.dump();
    std::ofstream(storage / (std::string(id) + ".stacks.json")) << stacks.dump();
    std::ofstream(storage / (std::string(id) + ".dmp")) << "x";
  }
}

// Median and 90th percentile of |rounds| GETs of |path|.
std::pair<double, double> TimeGets(int port, const std::string& path, int rounds) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::minutes(10));  // the first waits for the index to be rebuilt
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const auto answer = client.Get(path);
    times.push_back(Milliseconds(Clock::now() - start));
    if (!answer || answer->status != 200) std::fprintf(stderr, "GET %s failed\n", path.c_str());
  }
  return {Percentile(times, 0.5), Percentile(times, 0.9)};
}

}  // namespace

int main(int argc, char** argv) {
  int uploads = 1000, reports = 10000, groups = 500;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--uploads=")) uploads = std::atoi(a.c_str() + 10);
    else if (a.starts_with("--reports=")) reports = std::atoi(a.c_str() + 10);
    else if (a.starts_with("--groups=")) groups = std::atoi(a.c_str() + 9);
    else {
      std::fprintf(a == "--help" ? stdout : stderr,
                   "usage: collector_bench [--uploads=N] [--reports=N] [--groups=N]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  // atoi turns text that is no number into 0, which is refused here. Percentile needs at least one
  // upload, and WriteReports divides by the number of groups.
  if (uploads < 1 || reports < 100 || groups < 1) {
    std::fprintf(stderr, "collector_bench: --uploads >= 1, --reports >= 100, --groups >= 1\n");
    return 2;
  }
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const fs::path work = fs::temp_directory_path() / ("zq_collector_bench." + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path dump = CaptureDump(bin, work / "crash");
  if (dump.empty()) {
    std::fprintf(stderr, "collector_bench: the demo's crash left no dump\n");
    return 1;
  }
  // Read into memory once, so that the upload times contain no file reading.
  std::string dump_bytes;
  {
    std::ifstream in(dump, std::ios::binary);
    dump_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }

  {  // Ingest: uploads answered while the walks run behind them.
    Collector collector(bin / "zq_crash_collector", work / "ingest");
    httplib::Client client("127.0.0.1", collector.port());
    const httplib::MultipartFormDataItems form = {
        {"prod", "ZqBench", "", ""}, {"ver", "1.0", "", ""}, {"ptype", "renderer", "", ""},
        {"upload_file_minidump", dump_bytes, "bench.dmp", "application/octet-stream"}};
    std::vector<double> answers;
    const auto start = Clock::now();
    // One upload at a time: an answer competes with the walks of earlier uploads, not with other
    // uploads.
    for (int i = 0; i < uploads; ++i) {
      const auto sent = Clock::now();
      const auto answer = client.Post("/submit", form);
      answers.push_back(Milliseconds(Clock::now() - sent));
      if (!answer || answer->status != 200) std::fprintf(stderr, "upload %d failed\n", i);
    }
    const double uploading_s = Milliseconds(Clock::now() - start) / 1000;
    // Taken before the wait below, so that it shows how far the walks kept up with the uploads.
    // The rate printed later is over the whole time, uploading included: 1000 walks in 25 s are 40
    // walks/s.
    const int walked_during = collector.walked();
    while (collector.walked() < uploads) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double total_s = Milliseconds(Clock::now() - start) / 1000;
    std::printf("ingest: %d uploads of a %zu KiB dump in %.1f s; answer median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                uploads, dump_bytes.size() >> 10, uploading_s, Percentile(answers, 0.5), Percentile(answers, 0.9),
                Percentile(answers, 1.0));
    std::printf("walks: %d done while uploading, all %d after %.1f s: %.1f walks/s\n", walked_during, uploads,
                total_s, uploads / total_s);
  }

  for (const int count : {100, reports}) {  // Pages and memory over an index of |count| reports.
    const fs::path storage = work / ("pages_" + std::to_string(count));
    // With fewer reports than groups, each report gets its own: 100 reports make 100 groups even
    // when 500 are asked for.
    WriteReports(storage, count, std::min(groups, count));
    // The clock starts after the files are written and before the process is started, so the
    // figure covers the start and the first answered page.
    const auto started = Clock::now();
    Collector collector(bin / "zq_crash_collector", storage);
    TimeGets(collector.port(), "/", 1);  // served once the index is rebuilt
    const double start_s = Milliseconds(Clock::now() - started) / 1000;
    const auto list = TimeGets(collector.port(), "/", 200);
    const auto list_json = TimeGets(collector.port(), "/groups.json", 200);
    // The id of the first report, which WriteReports formats as 1 padded to 32 hexadecimal digits.
    const auto report = TimeGets(collector.port(), "/reports/" + std::string(31, '0') + "1", 200);
    // Despite its name, |group| times the fifth page of the JSON list, not a single group.
    const auto group = TimeGets(collector.port(), "/groups.json?page=5", 50);
    // Version 1.3 needs i % 5 == 3 and ZqApp needs i % 4 != 0, which holds for 3 of every 20
    // reports: 1500 of 10000.
    const auto by_version = TimeGets(collector.port(), "/?product=ZqApp&version=1.3&sort=count", 50);
    const auto by_text = TimeGets(collector.port(), "/?q=function17&from=2020-01-01", 50);
    // The resident memory is read here, after all the requests above, so it includes what serving
    // them left in use.
    std::printf("%d reports in %d groups: start with index rebuild %.2f s; list page median %.2f ms (p90 %.2f), "
                "JSON %.2f ms; filtered by product and version, sorted by count %.2f ms (p90 %.2f); by signature "
                "text and date %.2f ms; report page %.2f ms (p90 %.2f); page 5 %.2f ms; resident %ld KiB\n",
                count, std::min(groups, count), start_s, list.first, list.second, list_json.first, by_version.first,
                by_version.second, by_text.first, report.first, report.second, group.first, collector.RssKib());
  }
  // The collectors have ended with their blocks, so nothing of theirs still writes here. A failed
  // removal does not change the exit code.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
