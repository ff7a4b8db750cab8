// The collector under a hostile client's load, two figures:
//   - its peak memory (VmHWM) while eight clients view a crafted report at
//     once: a real crash of the demo whose thread list repeats one thread
//     3000 times, walked with a symbol file of 60 000-byte function names
//     (goal: at most 64 MiB), with the size and time of one page;
//   - the answer times of pages while 40 uploads trickle their bodies at
//     7.5 KB/s, each reconnecting when it is refused or cut (goal: every
//     answer within 1 s).
// Usage: collector_hostile_bench [--views=N] [--slow-uploads=N] [--seconds=N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "test_support/hostile_report_linux.h"
#include "test_support/scoped_temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The collector as a child whose output goes to a file, so that no line it
// writes ever waits for a reader.
class Collector {
 public:
  Collector(const fs::path& storage, const fs::path& log) : log_(log) {
    const std::string program = zq::test::ProgramPath("zq_crash_collector");
    // A walk of the crafted dump takes long on a busy machine.
    std::vector<std::string> arguments = {program, "--port=0", "--storage=" + storage.string(), "--walk-timeout-s=600"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::string announced = WaitForLine("listening on http://127.0.0.1:");
    const auto at = announced.find("127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(announced.c_str() + at + 10);
  }
  ~Collector() {
    if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The first line of the output holding |text|, waiting up to 600 s for it.
  std::string WaitForLine(const std::string& text) const {
    for (const auto until = Clock::now() + std::chrono::seconds(600); Clock::now() < until;) {
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  // A figure in KiB of /proc/<pid>/status ("VmRSS", "VmHWM").
  long StatusKib(const std::string& name) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
  }
  // Starts VmHWM again from the resident memory of now.
  void ResetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// |count| clients GET |path| at once; the body size of each answer (0 when
// it failed) and the slowest answer.
std::pair<std::vector<std::size_t>, double> ConcurrentViews(int port, const std::string& path, int count) {
  std::vector<std::size_t> sizes(static_cast<std::size_t>(count));
  std::atomic<double> slowest = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(120, 0);
      const auto start = Clock::now();
      const auto answer = client.Get(path.c_str());
      const double took = Milliseconds(Clock::now() - start);
      for (double seen = slowest; took > seen && !slowest.compare_exchange_weak(seen, took);) {
      }
      sizes[static_cast<std::size_t>(i)] = answer && answer->status == 200 ? answer->body.size() : 0;
    });
  }
  for (auto& client : clients) client.join();
  return {sizes, slowest};
}

// A TCP connection to the collector on loopback; -1 when it fails.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// How the slow uploads ended.
struct SlowUploadCounts {
  std::atomic<int> started = 0;
  std::atomic<int> answered_busy = 0;   // 503 before their bodies were read
  std::atomic<int> ended_by_server = 0;  // cut (or answered otherwise) while trickling
};

// One hostile uploader: a POST announcing 100 MB, then 750 bytes every
// 100 ms, again and again until |stop|.
void TrickleUploads(int port, const std::atomic<bool>& stop, SlowUploadCounts& counts) {
  const std::string head =
      "POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\n\r\n--b\r\nContent-Disposition: form-data; "
      "name=\"upload_file_minidump\"; filename=\"a.dmp\"\r\n\r\n";
  const std::string piece(750, 'd');
  while (!stop) {
    const int fd = Connect(port);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++counts.started;
    bool open = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (open && !stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      char answer[512];
      const ssize_t got = recv(fd, answer, sizeof answer - 1, MSG_DONTWAIT);
      if (got >= 0 || errno != EAGAIN) {
        const bool busy = got > 0 && std::string(answer, static_cast<std::size_t>(got)).find(" 503 ") != std::string::npos;
        ++(busy ? counts.answered_busy : counts.ended_by_server);
        open = false;
        break;
      }
      open = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
      if (!open) ++counts.ended_by_server;
    }
    close(fd);
    // A client that was turned away tries again a second later.
    for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int views = 8, slow_uploads = 40, seconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--views=")) views = std::atoi(a.c_str() + 8);
    else if (a.starts_with("--slow-uploads=")) slow_uploads = std::atoi(a.c_str() + 15);
    else if (a.starts_with("--seconds=")) seconds = std::atoi(a.c_str() + 10);
    else {
      std::fprintf(a == "--help" ? stdout : stderr,
                   "usage: collector_hostile_bench [--views=N] [--slow-uploads=N] [--seconds=N]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (views < 1 || slow_uploads < 0 || seconds < 1) {
    std::fprintf(stderr, "collector_hostile_bench: --views >= 1, --slow-uploads >= 0, --seconds >= 1\n");
    return 2;
  }
  zq::test::ScopedTempDir root;
  const auto report = zq::test::BuildHostileReport(root.path() / "crash", 3000, 60000);
  if (report.dump.empty() || report.symbols.empty()) {
    std::fprintf(stderr, "collector_hostile_bench: cannot build the crafted report (crash or dump_syms failed)\n");
    return 1;
  }
  Collector collector(root.path() / "storage", root.path() / "collector.log");
  if (collector.port() <= 0) {
    std::fprintf(stderr, "collector_hostile_bench: the collector did not start\n");
    return 1;
  }
  const long idle_kib = collector.StatusKib("VmRSS");
  httplib::Client client("127.0.0.1", collector.port());
  client.set_read_timeout(300, 0);
  const auto symbols = client.Post("/symbols", report.symbols, "text/plain");
  const auto upload = client.Post("/submit", httplib::MultipartFormDataItems{
                                                 {"prod", "ZqBench", "", ""},
                                                 {"upload_file_minidump", report.dump, "crafted.dmp", ""}});
  if (!symbols || symbols->status != 200 || !upload || upload->status != 200) {
    std::fprintf(stderr, "collector_hostile_bench: the crafted report was not taken\n");
    return 1;
  }
  const std::string id = upload->body;
  const std::string walked = collector.WaitForLine(" walked");
  if (walked.find("report " + id + " walked: ") != 0) {
    std::fprintf(stderr, "collector_hostile_bench: report %s was not walked: %s\n", id.c_str(),
                 walked.substr(0, 300).c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the walk's memory goes back after its line
  std::printf("collector resident %.1f MiB idle\n", idle_kib / 1024.0);
  std::printf("crafted report: dump %zu KiB (3000 threads), symbol file %zu KiB (60000-byte names), stacks file %ju KiB; "
              "collector peak %.1f MiB while storing and walking it, resident %.1f MiB after\n",
              report.dump.size() >> 10, report.symbols.size() >> 10,
              static_cast<std::uintmax_t>(fs::file_size(root.path() / "storage" / (id + ".stacks.json")) >> 10),
              collector.StatusKib("VmHWM") / 1024.0, collector.StatusKib("VmRSS") / 1024.0);

  for (const std::string& path : std::vector<std::string>{"/reports/" + id, "/reports/" + id + ".json"}) {
    const auto start = Clock::now();
    const auto page = client.Get(path.c_str());
    const double took = Milliseconds(Clock::now() - start);
    collector.ResetPeak();
    const long before_kib = collector.StatusKib("VmRSS");
    const auto [sizes, slowest] = ConcurrentViews(collector.port(), path, views);
    const long peak_kib = collector.StatusKib("VmHWM");
    const auto failed = std::count(sizes.begin(), sizes.end(), std::size_t{0});
    std::printf("%s: one view %.1f KiB in %.0f ms; %d views at once: collector peak %.1f MiB (resident %.1f MiB "
                "before), slowest %.0f ms, %ld failed\n",
                path.ends_with(".json") ? "JSON twin" : "page", page ? page->body.size() / 1024.0 : 0.0, took, views,
                peak_kib / 1024.0, before_kib / 1024.0, slowest, static_cast<long>(failed));
  }

  if (slow_uploads > 0) {
    std::atomic<bool> stop = false;
    SlowUploadCounts counts;
    std::vector<std::thread> uploaders;
    for (int i = 0; i < slow_uploads; ++i) {
      uploaders.emplace_back([&] { TrickleUploads(collector.port(), stop, counts); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> answers;
    int failed = 0;
    httplib::Client pages("127.0.0.1", collector.port());
    pages.set_connection_timeout(10, 0);
    pages.set_read_timeout(10, 0);
    const std::vector<std::string> paths = {"/", "/groups.json", "/reports/" + id + "/record"};
    for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
      const std::string& path = paths[answers.size() % paths.size()];
      const auto start = Clock::now();
      const auto answer = pages.Get(path.c_str());
      answers.push_back(Milliseconds(Clock::now() - start));
      failed += !answer || answer->status != 200;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    for (auto& uploader : uploaders) uploader.join();
    std::printf("%d slow uploads (7.5 KB/s each, reconnecting) for %d s: %zu page answers, median %.1f ms, "
                "p99 %.1f ms, max %.1f ms, %d failed; uploads started %d, answered busy %d, ended by the "
                "collector while trickling %d\n",
                slow_uploads, seconds, answers.size(), Percentile(answers, 0.5), Percentile(answers, 0.99),
                Percentile(answers, 1.0), failed, counts.started.load(), counts.answered_busy.load(),
                counts.ended_by_server.load());
  }
  return 0;
}
