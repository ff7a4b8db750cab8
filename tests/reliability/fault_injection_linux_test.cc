// Fault injection over whole runs, as processes: crashes of the
// demonstration application while the crash server is down, fails, resets
// or stalls, while the disk or the folders refuse writes, while the reporter
// is killed at every moment of its work, and while twenty crash at once.
// Afterwards a sweep against a working server must upload every dump that
// was written. The figures are printed at the end for RELIABILITY.md.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "dump_comment/minidump_comment.h"
#include "minidump/minidump_directory.h"
#include "test_support/child_process.h"
#include "test_support/loopback_http_server.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/upload_body_reader.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using test::LoopbackHttpServerOptions;
using Behavior = LoopbackHttpServerOptions::Behavior;

// Totals over every scenario, printed when the binary ends.
struct Figures {
  std::atomic<int> crashes{0};
  std::atomic<int> released{0};       // applications that ended by their own crash in time
  std::atomic<int> dumps_written{0};  // regular dumps with a readable comment
  std::atomic<int> dumps_cut{0};      // regular dumps left unreadable by a killed reporter
  std::atomic<int> uploaded{0};       // written dumps marked uploaded at the end
  std::atomic<int> lost{0};           // written dumps never uploaded
  std::atomic<int> sent_twice{0};     // dumps the server received more than once
  std::atomic<int> corrupt_logs{0};   // crash log lines that are not complete records
};
Figures g_figures;

class FiguresPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    const Figures& f = g_figures;
    std::printf(
        "\nfault injection figures: crashes injected %d, applications released %d (left waiting %d), "
        "dumps written %d, dumps cut short by a kill %d, dumps uploaded %d, dumps lost %d, "
        "dumps sent twice %d, corrupt crash log lines %d\n",
        f.crashes.load(), f.released.load(), f.crashes - f.released, f.dumps_written.load(),
        f.dumps_cut.load(), f.uploaded.load(), f.lost.load(), f.sent_twice.load(),
        f.corrupt_logs.load());
  }
};
const auto* const kPrinter = ::testing::AddGlobalTestEnvironment(new FiguresPrinter);

// The file name of the dump that one upload request carried.
std::string UploadedName(const test::HttpRequestRecord& request) {
  const auto plain = test::Gunzip(request.body);
  if (!plain) return {};
  const std::size_t at = plain->find("filename=\"");
  if (at == std::string::npos) return {};
  return plain->substr(at + 10, plain->find('"', at + 10) - at - 10);
}

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Private copies: the reporters of this test are found by their path.
    test::CopyReporterPrograms(root_.path() / "bin");
    fs::create_directories(root_.path() / "dumps");
    fs::create_directories(root_.path() / "config" / "ZqRel");
  }

  void Configure(const std::string& url, const std::string& dump_dir = {}) {
    const nlohmann::json config = {
        {"zq_crash_reporter",
         {{"app_name", "ZqRel"},
          {"crash_dump_dir", dump_dir.empty() ? root_.Child("dumps") : dump_dir},
          {"crashpad_server_url", url}}}};
    test::WriteEncryptedConfig(root_.path() / "config" / "zq_crash_reporter_config.dat", config);
  }

  std::map<std::string, std::string> Environment() const {
    return {{"TMPDIR", root_.Utf8()}, {"HOME", root_.Utf8()}, {"XDG_CONFIG_HOME", root_.Child("config")}};
  }

  // Crashes the demo once; counts it and whether the reporter released it.
  test::ChildProcessResult Crash(std::map<std::string, std::string> environment = {},
                                 std::vector<std::string> prefix = {},
                                 std::vector<std::string> demo_options = {}) {
    auto result = RunDemo(std::move(environment), std::move(prefix), std::move(demo_options));
    ++g_figures.crashes;
    if (result.started && !result.timed_out && result.term_signal == SIGSEGV) ++g_figures.released;
    EXPECT_EQ(result.term_signal, SIGSEGV) << result.standard_output << result.standard_error;
    return result;
  }

  // Runs the demo's crash; returns once it and its reporter have ended.
  test::ChildProcessResult RunDemo(std::map<std::string, std::string> environment,
                                   std::vector<std::string> prefix,
                                   std::vector<std::string> demo_options) {
    test::ChildProcessOptions options;
    options.arguments = std::move(prefix);
    options.arguments.push_back(root_.Child("bin/zq_crash_demo"));
    options.arguments.push_back("--crash=segv");
    options.arguments.push_back("--wait-ms=20000");
    options.arguments.insert(options.arguments.end(), demo_options.begin(), demo_options.end());
    options.program = options.arguments[0];
    options.environment = Environment();
    for (const auto& [name, value] : environment) options.environment[name] = value;
    options.timeout_ms = 120000;
    return test::RunChildProcess(options);
  }

  // Sends |signal| to every process running this test's copy of |program|
  // (0: none, to count them); returns how many it reached.
  int SignalCopies(const char* program, int signal) {
    return test::SignalProgramCopies(root_.path() / "bin" / program, signal);
  }
  void KillReporters() { SignalCopies("zq_crash_reporter", SIGKILL); }

  // Runs the upload mode against |server| and waits for it.
  void Sweep(const LoopbackHttpServer& server) {
    Configure(server.url() + "/submit");
    test::ChildProcessOptions options;
    options.program = root_.Child("bin/zq_crash_reporter");
    options.arguments = {options.program, "/crashpad_upload"};
    options.environment = Environment();
    const auto result = test::RunChildProcess(options);
    EXPECT_EQ(result.exit_code, 0);
  }

  // The regular dumps of the dump folder.
  std::vector<fs::path> RegularDumps() const {
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(root_.path() / "dumps")) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) dumps.push_back(entry.path());
    }
    return dumps;
  }

  // Sweeps with a working server and adds the outcome to the figures: every
  // dump that was written must now be uploaded. Returns the count of dumps
  // written.
  int SettleAndCount(int expected_written) {
    LoopbackHttpServer server(200);
    Sweep(server);
    std::map<std::string, int> received;
    for (const auto& request : server.Requests()) ++received[UploadedName(request)];
    for (const auto& request : uploads_before_) ++received[UploadedName(request)];
    int written = 0;
    for (const fs::path& dump : RegularDumps()) {
      const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(dump.string()));
      if (!comment.valid) {
        ++g_figures.dumps_cut;
        continue;
      }
      ++written;
      ++g_figures.dumps_written;
      if (comment.uploaded && received[dump.filename().string()] >= 1) {
        ++g_figures.uploaded;
        if (received[dump.filename().string()] > 1) ++g_figures.sent_twice;
      } else {
        ++g_figures.lost;
        ADD_FAILURE() << "never uploaded: " << dump;
      }
    }
    if (expected_written >= 0) {
      EXPECT_EQ(written, expected_written);
    }
    CheckCrashLog();
    for (const fs::path& dump : RegularDumps()) fs::remove(dump);
    uploads_before_.clear();
    return written;
  }

  // Every line of the crash log is a complete JSON record.
  void CheckCrashLog(std::size_t expected_lines = 0) {
    const std::string log = test::ReadFileOrEmpty(root_.path() / "config" / "ZqRel" / "crash_log.txt");
    std::size_t lines = 0;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (end == std::string::npos || !nlohmann::json::accept(line)) {
        ++g_figures.corrupt_logs;
        ADD_FAILURE() << "crash log line: " << line;
      }
      ++lines;
      at = end == std::string::npos ? log.size() : end + 1;
    }
    if (expected_lines != 0) {
      EXPECT_EQ(lines, expected_lines);
    }
  }

  test::ScopedTempDir root_;
  std::vector<test::HttpRequestRecord> uploads_before_;  // received by earlier servers
};

TEST_F(FaultInjection, ServerFailuresLeaveDumpsPendingForTheNextSweep) {
  const LoopbackHttpServerOptions servers[] = {
      {.status = 500}, {.behavior = Behavior::kResetMidBody}, {.behavior = Behavior::kGarbage},
      {.status = 204}, {.status = 403}};
  for (const auto& options : servers) {
    LoopbackHttpServer server(options);
    Configure(server.url() + "/submit");
    Crash();
  }
  std::string down_url;
  {
    LoopbackHttpServer gone;
    down_url = gone.url() + "/submit";
  }
  Configure(down_url);
  Crash();
  for (const fs::path& dump : RegularDumps()) {
    EXPECT_FALSE(ParseMinidumpComment(ReadMinidumpComment(dump.string())).uploaded) << dump;
  }
  SettleAndCount(6);
}

TEST_F(FaultInjection, StalledServerTimesOutAfterTheApplicationIsReleased) {
  LoopbackHttpServer server(LoopbackHttpServerOptions{.behavior = Behavior::kStall});
  Configure(server.url() + "/submit");
  const auto start = std::chrono::steady_clock::now();
  const auto result = Crash();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The reporter gave up on the upload (60-second time-out) and went on.
  EXPECT_NE(result.standard_output.find("[zq_crash] fail to upload minidump to crashpad server"),
            std::string::npos);
  EXPECT_LT(seconds, 110);
  SettleAndCount(1);
}

TEST_F(FaultInjection, RefusedWritesLoseNothingThatWasWritten) {
  LoopbackHttpServer server(200);
  Configure(server.url() + "/submit");
  // The disk is full for the reporter: every file it writes stops at 16 KiB.
  Crash({}, {"/usr/bin/prlimit", "--fsize=16384"});
  // The crash log's folder cannot be created: a file stands in its way.
  fs::remove_all(root_.path() / "config" / "ZqRel");
  test::WriteFileOrFail(root_.path() / "config" / "ZqRel", "not a folder");
  Crash();
  fs::remove(root_.path() / "config" / "ZqRel");
  fs::create_directories(root_.path() / "config" / "ZqRel");
  // The dump folder cannot be created.
  test::WriteFileOrFail(root_.path() / "blocker", "x");
  Configure(server.url() + "/submit", root_.Child("blocker/dumps"));
  Crash();
  // The temporary folder does not exist.
  Configure(server.url() + "/submit");
  Crash({{"TMPDIR", root_.Child("missing-tmp")}});
  uploads_before_ = server.Requests();
  // The dumps of the crash log and temporary folder cases were written.
  SettleAndCount(2);
}

TEST_F(FaultInjection, ReporterKilledAtAnyMomentLeavesNoDumpBehind) {
  LoopbackHttpServer server(200);
  Configure(server.url() + "/submit");
  for (const int delay_ms : {0, 2, 5, 10, 20, 40, 80, 160, 320}) {
    auto killer = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // Keeps killing for a moment so that a reporter just started dies too.
      for (int i = 0; i < 20; ++i) {
        KillReporters();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Crash();
    killer.get();
  }
  uploads_before_ = server.Requests();
  SettleAndCount(-1);

  // A sweep killed in the middle, then run again.
  for (int i = 0; i < 6; ++i) Crash();
  uploads_before_ = server.Requests();
  for (const int delay_ms : {1, 5, 15, 40}) {
    test::ChildProcessOptions options;
    options.program = root_.Child("bin/zq_crash_reporter");
    options.arguments = {options.program, "/crashpad_upload"};
    options.environment = Environment();
    auto killer = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      KillReporters();
    });
    test::RunChildProcess(options);
    killer.get();
  }
  uploads_before_ = server.Requests();
  SettleAndCount(-1);
}

TEST_F(FaultInjection, TwentyApplicationsCrashingAtOnce) {
  LoopbackHttpServer server(200);
  Configure(server.url() + "/submit");
  constexpr int kRounds = 5;
  constexpr int kConcurrent = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<test::ChildProcessResult>> crashes;
    for (int i = 0; i < kConcurrent; ++i) {
      crashes.push_back(std::async(std::launch::async, [this] { return Crash(); }));
    }
    for (auto& crash : crashes) crash.get();
  }
  CheckCrashLog(kRounds * kConcurrent);
  uploads_before_ = server.Requests();
  // Each dump went up during its own run; the sweep sends none again.
  std::set<std::string> names;
  for (const auto& request : uploads_before_) names.insert(UploadedName(request));
  EXPECT_EQ(names.size(), uploads_before_.size());
  SettleAndCount(kRounds * kConcurrent);
}

// The threads of the crashing thread's record in a dump, as Breakpad's
// stack walker counts them; -1 when it cannot read the dump.
int StackwalkThreadCount(const fs::path& dump) {
  test::ChildProcessOptions options;
  options.program = test::MinidumpToolPath("minidump_stackwalk");
  options.arguments = {options.program, dump.string()};
  const auto result = test::RunChildProcess(options);
  if (result.exit_code != 0) return -1;
  int threads = 0;
  for (std::size_t at = 0; (at = result.standard_output.find("\nThread ", at)) != std::string::npos; ++at) {
    ++threads;
  }
  return threads;
}

TEST_F(FaultInjection, HostileProcess_ThousandsOfThreadsAndMappings) {
  LoopbackHttpServer server(200);
  Configure(server.url() + "/submit");
  Crash({}, {}, {"--threads=2000", "--mappings=20000"});
  const auto dumps = RegularDumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(StackwalkThreadCount(dumps[0]), 2001);
  uploads_before_ = server.Requests();
  SettleAndCount(1);
}

TEST_F(FaultInjection, HostileProcess_ThreadsComingAndGoingDuringTheDump) {
  LoopbackHttpServer server(200);
  Configure(server.url() + "/submit");
  for (int i = 0; i < 3; ++i) Crash({}, {}, {"--churn-threads=8", "--threads=16"});
  for (const fs::path& dump : RegularDumps()) EXPECT_GE(StackwalkThreadCount(dump), 17) << dump;
  uploads_before_ = server.Requests();
  SettleAndCount(3);
}

TEST_F(FaultInjection, HostileProcess_DiesDuringTheDump) {
  LoopbackHttpServer server(200);
  Configure(server.url() + "/submit");
  for (const int delay_ms : {0, 20, 80, 300}) {
    SCOPED_TRACE(delay_ms);
    auto killer = std::async(std::launch::async, [&] {
      // Once its reporter runs, the application is killed under it.
      for (int i = 0; i < 5000 && SignalCopies("zq_crash_reporter", 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      return SignalCopies("zq_crash_demo", SIGKILL);
    });
    const auto result = RunDemo({}, {}, {"--heap-mib=256", "--threads=8"});
    killer.get();
    ++g_figures.crashes;
    EXPECT_FALSE(result.timed_out);
    // The reporter went on to its closing steps and ended.
    const bool finished =
        result.standard_output.find("to upload minidump to crashpad server") != std::string::npos;
    EXPECT_TRUE(finished) << result.standard_output;
    if (finished) ++g_figures.released;
  }
  uploads_before_ = server.Requests();
  SettleAndCount(-1);
}

}  // namespace
}  // namespace zq
