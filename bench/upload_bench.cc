// Upload benchmark: the reporter's upload mode sending one dump to the crash
// collector on loopback, against the pipeline "gzip -6 | curl -T -" sending
// the same multipart body to the same collector; the reporter's peak memory
// for dumps of several sizes; and a sweep over many uploaded dumps.
//
// Usage: upload_bench [--dump-mib=N] [--memory-mib=A,B] [--sweep-dumps=N]
//                     [--runs=N]
// Programs are taken from the directory of this program.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/encryptor.h"
#include "config/hex.h"
#include "dump_comment/minidump_comment.h"
#include "minidump/minidump_format.h"

namespace fs = std::filesystem;

namespace {

// One finished child process. seconds covers fork to exit, peak_rss_kib is ru_maxrss, which Linux
// gives in KiB, and status is the raw wait status, to be read with WIFEXITED and WEXITSTATUS
// rather than as an exit code.
struct RunResult {
  double seconds = 0;
  long peak_rss_kib = 0;
  int status = -1;
};

// Runs |argv| with |environment| added, output to |log|; waits for it.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              const std::string& log) {
  // The clock starts before fork, so process start-up counts equally for the reporter and for the
  // shell pipeline it is compared with.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer it is given instead of copying the text, hence the strdup. The
    // copies live in the child only and vanish with execvp.
    for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
    // O_APPEND lets successive runs and the collector share one log without overwriting each
    // other's lines.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH for a name without a slash, such as "sh"; the reporter is passed with
    // its full path. It returns only on failure, and _exit then ends the child without running the
    // parent's destructors or flushing its stdio buffers a second time.
    execvp(args[0], args.data());
    _exit(127);
  }
  RunResult result;
  rusage usage{};
  // wait4 reports the usage of this one child, whereas getrusage(RUSAGE_CHILDREN) would give the
  // maximum over all children waited for so far.
  wait4(pid, &result.status, 0, &usage);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

// Content like a full dump's: code and data of real libraries, zero pages,
// heap-like records and a little noise.
void WriteRealisticPayload(std::ofstream& out, std::uint64_t size) {
  std::vector<fs::path> sources;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/bin"}) {
    std::error_code error;
    // With the error_code overload a directory that cannot be opened yields an empty range instead
    // of an exception, so it is simply skipped.
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      if (entry.is_regular_file(error) && entry.file_size(error) > 65536) sources.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes repeated runs on one machine take the same files
  // in the same order.
  std::sort(sources.begin(), sources.end());
  std::vector<char> block(1 << 20);
  std::uint64_t written = 0;
  std::size_t next_source = 0;
  std::uint32_t noise = 12345;
  for (int round = 0; written < size; ++round) {
    const std::uint64_t want = std::min<std::uint64_t>(block.size(), size - written);
    switch (round % 4) {
      case 0:
      case 1: {  // library bytes
        // Only the start of each file is used, and the list wraps around when it runs out. The
        // empty check also keeps the modulo from dividing by zero.
        std::ifstream in(sources.empty() ? fs::path("/proc/self/exe") : sources[next_source++ % sources.size()],
                         std::ios::binary);
        in.read(block.data(), static_cast<std::streamsize>(want));
        // A source shorter than the block is filled up with zeros; otherwise the tail would repeat
        // bytes of the previous block.
        std::fill(block.begin() + in.gcount(), block.begin() + static_cast<std::ptrdiff_t>(want), 0);
        break;
      }
      case 2:  // untouched pages
        std::fill(block.begin(), block.end(), 0);
        break;
      default:  // heap records: pointers, counters, short texts, noise
        // Each record takes 32 bytes: 8 of pointer, 8 of text, 4 of noise and 12 of zeros. Bytes
        // after the last whole record stay zero, because the round before this one cleared the
        // block.
        for (std::size_t i = 0; i + 32 <= want; i += 32) {
          const std::uint64_t pointer = 0x00007f3a12000000ULL + (i * 48);
          std::memcpy(&block[i], &pointer, 8);
          std::memcpy(&block[i + 8], "session-", 8);
          // The fixed seed and the wrap-around of unsigned arithmetic give the same noise sequence
          // on every run.
          noise = noise * 1103515245 + 12345;
          std::memcpy(&block[i + 16], &noise, 4);
          std::memset(&block[i + 20], 0, 12);
        }
        break;
    }
    out.write(block.data(), static_cast<std::streamsize>(want));
    written += want;
  }
}

// A dump of |size| bytes with a pending comment: header, a directory of the
// comment stream, the comment, then the payload.
void WriteDump(const fs::path& path, std::uint64_t size, bool uploaded, bool sparse) {
  // The 64 NUL bytes count towards the stream's data_size, so the stream has spare room behind its
  // text.
  const std::string comment =
      zq::BuildMinidumpComment({{"prod", "ZqDemo"}, {"ver", "1.0"}, {"guid", "bench"}}, uploaded) +
      std::string(64, '\0');
  zq::minidump::Header header{};
  header.signature = zq::minidump::kHeaderSignature;
  header.version = zq::minidump::kHeaderVersion;
  header.number_of_streams = 1;
  header.stream_directory_rva = sizeof header;
  zq::minidump::Directory entry{};
  entry.stream_type = zq::minidump::kCommentStreamA;
  entry.location.rva = sizeof header + sizeof entry;
  entry.location.data_size = static_cast<std::uint32_t>(comment.size());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(reinterpret_cast<const char*>(&entry), sizeof entry);
  out.write(comment.data(), static_cast<std::streamsize>(comment.size()));
  const std::uint64_t used = sizeof header + sizeof entry + comment.size();
  if (sparse) {
    // Closing flushes the header and the comment before the file is extended. resize_file then
    // adds a hole that reads as zeros but takes almost no disk space.
    out.close();
    fs::resize_file(path, size);
    return;
  }
  WriteRealisticPayload(out, size - used);
}

// Marks the dump pending again (the comment is at a fixed place).
void MarkPending(const fs::path& path) {
  // The fields must match those WriteDump used, so that the text overlays the one already there.
  const std::string comment =
      zq::BuildMinidumpComment({{"prod", "ZqDemo"}, {"ver", "1.0"}, {"guid", "bench"}}, false);
  // Opening for both reading and writing does not truncate, so the payload behind the comment
  // survives.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(sizeof(zq::minidump::Header) + sizeof(zq::minidump::Directory));
  file.write(comment.data(), static_cast<std::streamsize>(comment.size()));
}

// The collector, started on a free port; stopped when destroyed.
class Collector {
 public:
  Collector(const fs::path& program, const fs::path& storage, const fs::path& log) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      execl(program.c_str(), program.c_str(), "--port=0", ("--storage=" + storage.string()).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must drop its copy of the write end: if the collector fails to start, the read
    // loop below then sees end of file instead of waiting forever.
    close(pipe_fds[1]);
    std::string line;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    const auto at = line.find("http://");
    if (at != std::string::npos) url_ = line.substr(at, line.find_first_of(" \t", at) - at);
    // Keep draining its output so the log lines never block it.
    drain_ = fork();
    // This child inherits no write end, as the parent has closed its own. It therefore sees end of
    // file, and exits, once the collector is gone.
    if (drain_ == 0) {
      while (read(pipe_fds[0], &c, 1) == 1) {}
      _exit(0);
    }
    close(pipe_fds[0]);
  }
  // The collector has to be stopped first: the draining child ends only when the pipe's write end
  // closes, so waiting for it earlier would hang.
  ~Collector() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_ > 0) waitpid(drain_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  pid_t drain_ = -1;
  std::string url_;
};

// Writes the encrypted configuration naming |url| and |dump_dir|.
void WriteConfig(const fs::path& config_home, const std::string& url, const fs::path& dump_dir) {
  const nlohmann::json config = {{"zq_crash_reporter",
                                  {{"app_name", "ZqBench"},
                                   {"crash_dump_dir", dump_dir.string() + "/"},
                                   {"crashpad_server_url", url}}}};
  std::string ciphertext;
  zq::EncryptConfig(config.dump(), &ciphertext);
  fs::create_directories(config_home);
  std::ofstream(config_home / "zq_crash_reporter_config.dat") << zq::HexEncode(ciphertext);
}

// Needs at least one value. For an even count it takes the upper of the two middle values: 1, 2,
// 3, 4 gives 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t dump_mib = 256;
  std::vector<std::uint64_t> memory_mib = {16, 1024};
  int sweep_dumps = 1000;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--dump-mib=")) dump_mib = std::stoull(a.substr(11));
    else if (a.starts_with("--sweep-dumps=")) sweep_dumps = std::stoi(a.substr(14));
    else if (a.starts_with("--runs=")) runs = std::stoi(a.substr(7));
    else if (a.starts_with("--memory-mib=")) {
      memory_mib.clear();
      std::string list = a.substr(13);
      // For "16,1024" the first pass takes 16 and moves to offset 3. The second finds no comma, so
      // min() yields the list's length 7, 1024 is taken, and offset 8 ends the loop.
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        memory_mib.push_back(std::stoull(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      const bool help = a == "--help" || a == "-h";
      std::fprintf(help ? stdout : stderr,
                   "usage: upload_bench [--dump-mib=N] [--memory-mib=A,B] [--sweep-dumps=N] [--runs=N]\n");
      return help ? 0 : 2;
    }
  }
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const fs::path reporter = bin / "zq_crash_reporter";
  const fs::path work = fs::temp_directory_path() / ("zq_upload_bench." + std::to_string(getpid()));
  fs::create_directories(work / "dumps");
  const fs::path log = work / "log.txt";
  Collector collector(bin / "zq_crash_collector", work / "storage", log);
  // An empty url covers a failed pipe, a failed exec and a first line without an address. The work
  // directory is left in place here so that the log can be read.
  if (collector.url().empty()) {
    std::fprintf(stderr, "upload_bench: the collector did not start (see %s)\n", log.c_str());
    return 1;
  }
  const std::string url = collector.url();
  const fs::path config_home = work / "config";
  WriteConfig(config_home, url, work / "dumps");
  const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + config_home.string(),
                                                "TMPDIR=" + work.string()};
  std::printf("collector: %s\n", url.c_str());

  // 1. Wall time against the pipeline, same bytes, same server.
  const fs::path dump = work / "dumps" / "bench.dmp";
  WriteDump(dump, dump_mib << 20, false, false);
  const std::string boundary = "---MultipartBoundary-benchbenchbenchbenchbenchbench12---";
  const fs::path body = work / "body.bin";
  {
    std::ofstream out(body, std::ios::binary);
    out << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"prod\"\r\n\r\nZqDemo\r\n"
        << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
        << "filename=\"bench.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::ifstream in(dump, std::ios::binary);
    out << in.rdbuf();
    out << "\r\n--" << boundary << "--\r\n";
  }
  // -T - streams standard input, and -X POST replaces the PUT that -T would otherwise send. The
  // boundary in the header lacks the two leading dashes that each delimiter in the body carries.
  const std::string pipeline =
      "gzip -6 < '" + body.string() + "' | curl -sS -o /dev/null -T - -X POST -H 'Content-Type: "
      "multipart/form-data; boundary=" + boundary + "' -H 'Content-Encoding: gzip' '" + url + "'";
  std::vector<double> ours, theirs;
  long upload_rss = 0;
  for (int run = 0; run < runs; ++run) {
    // Every run must start from a pending dump, or later runs would measure a dump already marked
    // as uploaded.
    MarkPending(dump);
    const RunResult r = Run({reporter.string(), "/crashpad_upload"}, environment, log.string());
    ours.push_back(r.seconds);
    upload_rss = std::max(upload_rss, r.peak_rss_kib);
    theirs.push_back(Run({"sh", "-c", pipeline}, {}, log.string()).seconds);
  }
  std::printf("upload of a %llu MiB dump: reporter %.2f s, gzip -6 | curl -T - %.2f s, ratio %.2f "
              "(median of %d); reporter peak RSS %.1f MiB\n",
              static_cast<unsigned long long>(dump_mib), Median(ours), Median(theirs),
              Median(ours) / Median(theirs), runs, upload_rss / 1024.0);
  fs::remove(body);
  // The dump directory is shared by all three parts, so each dump is removed before the next
  // measurement.
  fs::remove(dump);

  // 2. Peak memory against the dump's size.
  for (const std::uint64_t mib : memory_mib) {
    WriteDump(dump, mib << 20, false, false);
    const RunResult r = Run({reporter.string(), "/crashpad_upload"}, environment, log.string());
    std::printf("upload of a %llu MiB dump: %.2f s, reporter peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(mib), r.seconds, r.peak_rss_kib / 1024.0);
    fs::remove(dump);
  }

  // 3. A sweep over dumps that were all uploaded before (sparse files).
  for (int i = 0; i < sweep_dumps; ++i) {
    // 10 << 20 is 10 MiB of apparent size; by default the 1000 files together appear to hold
    // nearly 10 GiB.
    WriteDump(work / "dumps" / ("done_" + std::to_string(i) + ".dmp"), 10 << 20, true, true);
  }
  const RunResult sweep = Run({reporter.string(), "/crashpad_upload"}, environment, log.string());
  std::printf("sweep over %d uploaded dumps of 10 MiB: %.3f s, peak RSS %.1f MiB\n", sweep_dumps,
              sweep.seconds, sweep.peak_rss_kib / 1024.0);
  fs::remove_all(work);
  return 0;
}
