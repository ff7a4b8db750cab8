// Whole runs of the reporter in a hostile environment: folders that another
// local user prepared before the crash, FIFOs and devices where files are
// expected, names that climb out of their folder, closed standard
// descriptors, full disks. Each case crashes the demonstration application
// with the real reporter and checks that the dump was written where only
// the user can read it, that nothing reached the other user, that the
// application was released in time and that the reporter ended by itself.
// Cases with a second user or a file system of their own run as root only.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/loopback_http_server.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kApp[] = "ZqHostile";
constexpr uid_t kOtherUser = 65534;  // nobody: the other local user
// The application waits this long at most; released means well before.
constexpr int kWaitMs = 30000;
constexpr auto kReleasedWithin = 10s;

bool IsRoot() { return geteuid() == 0; }

// A readable dump: the header, written last, is in place.
bool IsWholeDump(const fs::path& path) {
  const std::string bytes = test::ReadFileOrEmpty(path);
  return bytes.size() > 1024 && bytes.compare(0, 4, "MDMP") == 0;
}

struct DumpFiles {
  std::vector<fs::path> regular, full;
};

DumpFiles DumpsIn(const fs::path& dir) {
  DumpFiles found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename();
    if (name.ends_with("_full.dmp")) found.full.push_back(entry.path());
    else if (name.ends_with(".dmp")) found.regular.push_back(entry.path());
  }
  return found;
}

// Runs |command| as the other local user (a shell line; no single quotes).
void AsOtherUser(const std::string& command) {
  const std::string line = "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" +
                           std::to_string(kOtherUser) + " --clear-groups sh -c '" + command + "'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}


class HostileEnvironment : public ::testing::Test {
 public:
  void SetUp() override {
    test::CopyReporterPrograms(root_.path() / "bin");
    for (const char* dir : {"home", "cache", "tmp", "config/ZqHostile"}) fs::create_directories(root_.path() / dir);
    environment_ = {{"HOME", root_.Child("home")},
                    {"XDG_CACHE_HOME", root_.Child("cache")},
                    {"XDG_CONFIG_HOME", root_.Child("config")},
                    {"TMPDIR", root_.Child("tmp")}};
    Configure({});
  }

  void TearDown() override {
    // A reporter still running here was held by something: end it.
    for (int i = 0; i < 100 && ReporterCount() > 0; ++i) std::this_thread::sleep_for(50ms);
    SignalReporters(SIGKILL);
  }

  fs::path ConfigFile() const { return root_.path() / "config" / "zq_crash_reporter_config.dat"; }
  fs::path CrashLog() const { return root_.path() / "config" / kApp / "crash_log.txt"; }
  fs::path DefaultDumps(const std::string& app = kApp) const {
    return root_.path() / "cache" / app / "crash_dumps";
  }

  // Writes the encrypted configuration: the application's name plus |extra|.
  void Configure(const nlohmann::json& extra) {
    nlohmann::json section = {{"app_name", kApp}};
    if (extra.is_object()) section.update(extra);
    test::WriteEncryptedConfig(ConfigFile(), {{"zq_crash_reporter", section}});
  }

  struct CrashOutcome {
    test::ChildProcessResult result;
    std::chrono::milliseconds took{};
  };

  // Crashes the demo (through |prefix|, a command that execs the rest) and
  // waits for it and its reporter to end.
  CrashOutcome Crash(std::vector<std::string> prefix = {}) {
    test::ChildProcessOptions options;
    options.arguments = std::move(prefix);
    for (const std::string& argument :
         {root_.Child("bin/" + demo_name_), std::string("--crash=segv"), "--wait-ms=" + std::to_string(kWaitMs)}) {
      options.arguments.push_back(argument);
    }
    options.program = options.arguments[0];
    options.environment = environment_;
    options.unset_environment = unset_;
    options.timeout_ms = kWaitMs + 30000;
    const auto start = std::chrono::steady_clock::now();
    CrashOutcome outcome{test::RunChildProcess(options), {}};
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    for (int i = 0; i < 200 && ReporterCount() > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReporterCount(), 0) << "the reporter did not end by itself";
    return outcome;
  }

  // Checks what every case shares: the application died of its own crash,
  // in time, and the reporter did not fail.
  static void ExpectReleased(const CrashOutcome& outcome) {
    EXPECT_EQ(outcome.result.term_signal, SIGSEGV) << outcome.result.standard_output;
    EXPECT_LT(outcome.took, kReleasedWithin) << "the application waited for the reporter";
    for (const char* failure : {"terminate called", "bad_alloc", "AddressSanitizer", "runtime error"}) {
      EXPECT_EQ(outcome.result.standard_error.find(failure), std::string::npos) << outcome.result.standard_error;
    }
  }

  int SignalReporters(int signal) {
    return test::SignalProgramCopies(root_.path() / "bin" / "zq_crash_reporter", signal);
  }
  int ReporterCount() { return SignalReporters(0); }

  test::ScopedTempDir root_;
  std::map<std::string, std::string> environment_;
  std::vector<std::string> unset_;
  std::string demo_name_ = "zq_crash_demo";  // the crashing program in bin/
};

// One row: what is prepared before the crash, and where the dump must be.
struct HostileCase {
  const char* id;  // the test's name
  const char* name;
  bool needs_root;
  std::function<void(HostileEnvironment*, const fs::path& root)> prepare;
  std::string dump_app;                  // the default folder's application name
  std::vector<std::string> prefix = {};  // runs the demo through this command
  std::function<void(const fs::path& root)> nothing_leaked = nullptr;
};

// No file of the victim's in |dir|, and no byte of the victim's in a file
// someone else put there.
void ExpectNothingOfOursIn(const fs::path& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    struct stat info {};
    ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
    EXPECT_NE(info.st_uid, geteuid()) << entry.path() << " was written by the reporter";
    EXPECT_EQ(info.st_size, 0) << entry.path() << " received data";
  }
}

const std::vector<HostileCase>& HostileCases() {
  static const std::vector<HostileCase> cases = {
      {"PreparedSharedFolder", "a configured folder another user prepared world-writable, racing the full dump", true,
       [](HostileEnvironment* t, const fs::path& root) {
         chmod(root.c_str(), 0755);
         fs::create_directories(root / "shared");
         chmod((root / "shared").c_str(), 01777);
         AsOtherUser("mkdir -m 777 " + (root / "shared" / "App").string());
         // Whenever a regular dump appears, he puts his own full dump beside it.
         const std::string race = "end=$(($(date +%s)+8)); while [ $(date +%s) -lt $end ]; do for f in " +
                                  (root / "shared" / "App").string() +
                                  "/*.dmp; do [ -e \"$f\" ] && (umask 0; : >> \"${f%.dmp}_full.dmp\"); done; done";
         AsOtherUser("(" + race + ") >/dev/null 2>&1 &");
         t->Configure({{"crash_dump_dir", (root / "shared" / "App").string()}});
       },
       kApp, {},
       [](const fs::path& root) { ExpectNothingOfOursIn(root / "shared" / "App"); }},
      {"FolderOthersMayWrite", "a configured folder of the user's that others may write to", false,
       [](HostileEnvironment* t, const fs::path& root) {
         fs::create_directories(root / "open");
         chmod((root / "open").c_str(), 0777);
         t->Configure({{"crash_dump_dir", (root / "open").string()}});
       },
       kApp, {},
       [](const fs::path& root) { EXPECT_TRUE(fs::is_empty(root / "open")); }},
      {"SymlinkedFolder", "a configured folder that is a symbolic link", false,
       [](HostileEnvironment* t, const fs::path& root) {
         fs::create_directories(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", root / "link");
         t->Configure({{"crash_dump_dir", (root / "link").string()}});
       },
       kApp, {},
       [](const fs::path& root) { EXPECT_TRUE(fs::is_empty(root / "elsewhere")); }},
      {"FifoConfiguration", "a FIFO as the configuration file", false,
       [](HostileEnvironment* t, const fs::path&) {
         fs::remove(t->ConfigFile());
         ASSERT_EQ(mkfifo(t->ConfigFile().c_str(), 0600), 0);
       },
       ""},
      {"DevZeroConfiguration", "/dev/zero as the configuration file", false,
       [](HostileEnvironment* t, const fs::path&) {
         fs::remove(t->ConfigFile());
         fs::create_symlink("/dev/zero", t->ConfigFile());
       },
       ""},
      {"FifoCrashLog", "a FIFO as the crash log", false,
       [](HostileEnvironment* t, const fs::path&) { ASSERT_EQ(mkfifo(t->CrashLog().c_str(), 0600), 0); }, kApp},
      {"DevZeroCrashLog", "/dev/zero as the crash log", false,
       [](HostileEnvironment* t, const fs::path&) { fs::create_symlink("/dev/zero", t->CrashLog()); }, kApp},
      {"NewlineCrashLog", "a crash log of 60 MiB of line feeds", false,
       [](HostileEnvironment* t, const fs::path&) {
         test::WriteFileOrFail(t->CrashLog(), std::string(std::size_t{60} << 20, '\n'));
       },
       kApp, {},
       [](const fs::path& root) {
         // Repaired: its last 99 lines, then the crash's record.
         const std::string log = test::ReadFileOrEmpty(root / "config" / kApp / "crash_log.txt");
         EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 100);
         EXPECT_TRUE(log.starts_with(std::string(99, '\n')));
         EXPECT_TRUE(nlohmann::json::accept(log.substr(99))) << log.substr(99);
       }},
      {"ClimbingApplicationName", "an application name that climbs out of its folder", false,
       [](HostileEnvironment* t, const fs::path&) { t->Configure({{"app_name", "../../../escape"}}); }, "escape",
       {},
       [](const fs::path& root) {
         EXPECT_FALSE(fs::exists(root.parent_path().parent_path() / "escape"));
         EXPECT_FALSE(fs::exists(root / "escape"));
       }},
      {"ClosedStandardDescriptors", "standard descriptors closed by the application", false,
       [](HostileEnvironment*, const fs::path&) {}, kApp,
       {"/bin/sh", "-c", "exec 0<&- 1>&- 2>&- \"$0\" \"$@\""},
       [](const fs::path& root) {
         const std::string log = test::ReadFileOrEmpty(root / "config" / kApp / "crash_log.txt");
         ASSERT_FALSE(log.empty());
         EXPECT_TRUE(nlohmann::json::accept(log.substr(0, log.find('\n')))) << log;
       }},
  };
  return cases;
}

class HostileCaseTest : public HostileEnvironment, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HostileCaseTest, LeavesAPrivateDumpAndReleasesTheApplication) {
  const HostileCase& c = HostileCases()[GetParam()];
  SCOPED_TRACE(c.name);
  if (c.needs_root && !IsRoot()) GTEST_SKIP() << "needs root: " << c.name;
  c.prepare(this, root_.path());
  const CrashOutcome outcome = Crash(c.prefix);
  ExpectReleased(outcome);
  const DumpFiles dumps = DumpsIn(DefaultDumps(c.dump_app));
  ASSERT_EQ(dumps.regular.size(), 1u) << outcome.result.standard_output;
  EXPECT_TRUE(IsWholeDump(dumps.regular[0]));
  ASSERT_EQ(dumps.full.size(), 1u);
  EXPECT_TRUE(IsWholeDump(dumps.full[0]));
  struct stat info {};
  ASSERT_EQ(stat(DefaultDumps(c.dump_app).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "the dump folder is private";
  if (c.nothing_leaked) c.nothing_leaked(root_.path());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileCaseTest, ::testing::Range<std::size_t>(0, HostileCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(HostileCases()[info.param].id);
                         });

// The crash runs and the pending-dump sweep look in the same folder, also
// when the user has no cache folder and a temporary folder of a path length
// that Windows would refuse.
TEST_F(HostileEnvironment, CrashRunsAndTheSweepAgreeOnTheFolder) {
  const std::string long_tmp = root_.Child("tmp/") + std::string(150, 't') + "/" + std::string(150, 't');
  fs::create_directories(long_tmp);
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<std::string> unset;
  } cases[] = {
      {"the user's cache folder", {}, {}},
      {"no cache folder, a long TMPDIR", {{"TMPDIR", long_tmp}}, {"HOME", "XDG_CACHE_HOME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.environment) environment_[name] = value;
    for (const auto& name : c.unset) environment_.erase(name);
    unset_ = c.unset;
    Configure({{"crashpad_server_url", "http://127.0.0.1:9/down"}});
    ExpectReleased(Crash());

    test::LoopbackHttpServer server(200);
    Configure({{"crashpad_server_url", server.url() + "/submit"}});
    test::ChildProcessOptions sweep;
    sweep.program = root_.Child("bin/zq_crash_reporter");
    sweep.arguments = {sweep.program, "/crashpad_upload"};
    sweep.environment = environment_;
    sweep.unset_environment = unset_;
    EXPECT_EQ(test::RunChildProcess(sweep).exit_code, 0);
    EXPECT_EQ(server.Requests().size(), 1u) << "the sweep found the crash's dump";
  }
}

// A server that never stops answering fails one upload, not the sweep: every
// pending dump is tried, stays pending, and reaches a working server later.
TEST_F(HostileEnvironment, EndlessAnswersLeaveEveryDumpPending) {
  Configure({{"crashpad_server_url", "http://127.0.0.1:9/down"}});
  for (int crash = 0; crash < 2; ++crash) ExpectReleased(Crash());
  const auto sweep = [&](const test::LoopbackHttpServer& server) {
    Configure({{"crashpad_server_url", server.url() + "/submit"}});
    test::ChildProcessOptions options;
    options.program = root_.Child("bin/zq_crash_reporter");
    options.arguments = {options.program, "/crashpad_upload"};
    options.environment = environment_;
    const auto result = test::RunChildProcess(options);
    EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
    return result;
  };
  for (const auto behavior : {test::LoopbackHttpServerOptions::Behavior::kEndlessBody,
                              test::LoopbackHttpServerOptions::Behavior::kEndlessHead}) {
    test::LoopbackHttpServerOptions endless;
    endless.status = 200;
    endless.response_body = "id=42\n";
    endless.behavior = behavior;
    test::LoopbackHttpServer server(endless);
    sweep(server);
    EXPECT_EQ(server.Requests().size(), 2u) << "every pending dump was tried";
  }
  test::LoopbackHttpServer working(200);
  sweep(working);
  EXPECT_EQ(working.Requests().size(), 2u) << "both stayed pending";
}

// A server that trickles its answer, a byte every 0.4 s, holds an upload
// no longer than max_upload_seconds: each pending dump is tried in turn,
// stays pending, and reaches a working server later. Without the bound the
// slow answer would end in a success long after.
TEST_F(HostileEnvironment, TrickledAnswersLeaveEveryDumpPending) {
  Configure({{"crashpad_server_url", "http://127.0.0.1:9/down"}});
  for (int crash = 0; crash < 2; ++crash) ExpectReleased(Crash());
  const auto sweep = [&](const test::LoopbackHttpServer& server) {
    Configure({{"crashpad_server_url", server.url() + "/submit"}, {"max_upload_seconds", 2}});
    test::ChildProcessOptions options;
    options.program = root_.Child("bin/zq_crash_reporter");
    options.arguments = {options.program, "/crashpad_upload"};
    options.environment = environment_;
    const auto result = test::RunChildProcess(options);
    EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
    return result;
  };
  for (const auto behavior : {test::LoopbackHttpServerOptions::Behavior::kTrickleBody,
                              test::LoopbackHttpServerOptions::Behavior::kTrickleHead}) {
    test::LoopbackHttpServerOptions trickle;
    trickle.response_body = "id=42\n" + std::string(20, ' ');
    trickle.behavior = behavior;
    test::LoopbackHttpServer server(trickle);
    const auto result = sweep(server);
    EXPECT_EQ(server.Requests().size(), 2u) << "every pending dump was tried";
    EXPECT_NE(result.standard_error.find("HTTP request not done within its 2 s"), std::string::npos)
        << result.standard_error;
  }
  test::LoopbackHttpServer working(200);
  sweep(working);
  EXPECT_EQ(working.Requests().size(), 2u) << "both stayed pending";
}

// Without the monitoring library beside it the reporter still starts,
// captures the crash, releases the application and runs its other closing
// steps; one message says why the monitoring step was passed over, and the
// deployment check warns without failing.
TEST_F(HostileEnvironment, MissingMonitoringLibraryCostsTheMonitoringStepOnly) {
  fs::remove(root_.path() / "bin" / "libquarlin.so");
  test::LoopbackHttpServer server(200);
  Configure({{"crashpad_server_url", server.url() + "/submit"}});
  const CrashOutcome outcome = Crash();
  ExpectReleased(outcome);
  const DumpFiles dumps = DumpsIn(DefaultDumps());
  ASSERT_EQ(dumps.regular.size(), 1u) << outcome.result.standard_output << outcome.result.standard_error;
  EXPECT_TRUE(IsWholeDump(dumps.regular[0]));
  ASSERT_EQ(dumps.full.size(), 1u);
  EXPECT_TRUE(fs::exists(dumps.regular[0].string() + ".json")) << "the manifest step ran";
  EXPECT_EQ(server.Requests().size(), 1u) << "the upload step ran";
  const std::string& output = outcome.result.standard_output;
  const std::string message = "[zq_crash] monitoring library not loaded, the crash goes on without it: ";
  const std::size_t first = output.find(message);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(message, first + 1), std::string::npos) << "one message";

  test::ChildProcessOptions check;
  check.program = root_.Child("bin/zq_crash_reporter");
  check.arguments = {check.program, "--check"};
  check.environment = environment_;
  check.unset_environment = {"ZQ_CRASH_REPORTER_DEBUG"};
  const auto result = test::RunChildProcess(check);
  EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  EXPECT_NE(result.standard_output.find("warn  monitoring library: no libquarlin.so (looked for " +
                                        root_.Child("bin/libquarlin.so")),
            std::string::npos)
      << result.standard_output;
}

// A user with neither HOME nor XDG_CACHE_HOME keeps dumps in a folder of
// his own in the temporary directory. Another user who makes its usual
// name first no longer stops the dumps: a private folder under a random
// name takes its place, one message says so, and the next crash and the
// sweep find that folder again.
TEST_F(HostileEnvironment, SquattedTemporaryFolderIsPassedOver) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: another user makes the folder";
  chmod(root_.path().c_str(), 0755);
  const fs::path tmp = root_.path() / "tmp";
  chmod(tmp.c_str(), 01777);
  const std::string usual = "zq_crash_reporter-" + std::to_string(geteuid());
  AsOtherUser("mkdir -m 777 " + (tmp / usual).string());
  environment_.erase("HOME");
  environment_.erase("XDG_CACHE_HOME");
  unset_ = {"HOME", "XDG_CACHE_HOME"};
  Configure({{"crashpad_server_url", "http://127.0.0.1:9/down"}});
  for (int crash = 0; crash < 2; ++crash) {
    const CrashOutcome outcome = Crash();
    ExpectReleased(outcome);
    EXPECT_NE(outcome.result.standard_output.find("[zq_crash] dump directory: " + (tmp / usual).string() +
                                                  " is not a private folder of the user's"),
              std::string::npos)
        << outcome.result.standard_output;
  }
  std::vector<fs::path> own;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with(usual + "-")) own.push_back(entry.path());
  }
  ASSERT_EQ(own.size(), 1u) << "the second crash found the first one's folder";
  struct stat info {};
  ASSERT_EQ(lstat(own[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 0077, 0u);
  const DumpFiles dumps = DumpsIn(own[0] / kApp / "crash_dumps");
  EXPECT_EQ(dumps.regular.size(), 2u);
  EXPECT_TRUE(fs::is_empty(tmp / usual)) << "nothing went to the other user's folder";

  test::LoopbackHttpServer server(200);
  Configure({{"crashpad_server_url", server.url() + "/submit"}});
  test::ChildProcessOptions sweep;
  sweep.program = root_.Child("bin/zq_crash_reporter");
  sweep.arguments = {sweep.program, "/crashpad_upload"};
  sweep.environment = environment_;
  sweep.unset_environment = unset_;
  EXPECT_EQ(test::RunChildProcess(sweep).exit_code, 0);
  EXPECT_EQ(server.Requests().size(), 2u) << "the sweep found both dumps";
}

// Names too long for a file name no longer lose the crash: an executable
// name of 245 bytes (its dumps' names would pass 255 bytes) and an
// application name of 258 bytes are shortened, keeping their heads.
TEST_F(HostileEnvironment, LongNamesAreShortenedNotLost) {
  const std::string long_executable = "zq_crash_demo_" + std::string(245 - 14, 'e');
  fs::copy_file(root_.path() / "bin" / "zq_crash_demo", root_.path() / "bin" / long_executable);
  const std::string long_app(258, 'n');
  const struct {
    const char* name;
    std::string executable, app;
  } cases[] = {
      {"executable name of 245 bytes", long_executable, kApp},
      {"application name of 258 bytes", "zq_crash_demo", long_app},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({{"app_name", c.app}});
    demo_name_ = c.executable;
    const CrashOutcome outcome = Crash();
    ExpectReleased(outcome);
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(root_.path() / "cache")) {
      if (entry.path().filename().string().starts_with(c.app.substr(0, 200))) folders.push_back(entry.path());
    }
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_LE(folders[0].filename().string().size(), 255u);
    const DumpFiles dumps = DumpsIn(folders[0] / "crash_dumps");
    ASSERT_EQ(dumps.regular.size(), 1u) << outcome.result.standard_output;
    ASSERT_EQ(dumps.full.size(), 1u) << outcome.result.standard_output;
    EXPECT_TRUE(IsWholeDump(dumps.regular[0]));
    EXPECT_TRUE(IsWholeDump(dumps.full[0]));
    EXPECT_TRUE(dumps.regular[0].filename().string().starts_with(c.executable.substr(0, 200)));
    EXPECT_TRUE(fs::exists(dumps.regular[0].string() + ".json")) << "the manifest beside it";
    fs::remove_all(folders[0]);
  }
}

// A dump that could not be written whole is removed, so that neither an
// unreadable file nor a full disk stays behind.
TEST_F(HostileEnvironment, DumpCutByAFileSizeLimitIsRemoved) {
  // A limit between the sizes of the two dumps (sanitizer builds write larger ones).
  const fs::path sizes_dir = root_.path() / "sizes";
  fs::create_directories(sizes_dir);
  Configure({{"crash_dump_dir", sizes_dir.string()}});
  ExpectReleased(Crash());
  const DumpFiles sized = DumpsIn(sizes_dir);
  ASSERT_EQ(sized.regular.size(), 1u);
  ASSERT_EQ(sized.full.size(), 1u);
  const auto regular_size = fs::file_size(sized.regular[0]), full_size = fs::file_size(sized.full[0]);
  ASSERT_LT(regular_size * 2, full_size);
  Configure({});
  const CrashOutcome outcome =
      Crash({"/usr/bin/prlimit", "--fsize=" + std::to_string((regular_size * 2 + full_size) / 3), "--"});
  ExpectReleased(outcome);
  const DumpFiles dumps = DumpsIn(DefaultDumps());
  ASSERT_EQ(dumps.regular.size(), 1u);
  EXPECT_TRUE(IsWholeDump(dumps.regular[0]));
  EXPECT_TRUE(dumps.full.empty()) << "the cut full dump stayed: " << dumps.full[0];
  EXPECT_NE(outcome.result.standard_output.find("incomplete dump removed"), std::string::npos)
      << outcome.result.standard_output;
}

// A disk with room for one full dump: each crash still leaves its own
// whole full dump, since the older one goes first.
TEST_F(HostileEnvironment, FullDiskRecoversAtTheNextCrash) {
  if (!IsRoot()) GTEST_SKIP() << "mounting a small file system needs root";
  ExpectReleased(Crash());
  const DumpFiles first = DumpsIn(DefaultDumps());
  ASSERT_EQ(first.full.size(), 1u);
  const auto full_size = fs::file_size(first.full[0]);
  const fs::path disk = root_.path() / "disk";
  fs::create_directories(disk);
  const std::string size = "size=" + std::to_string(full_size * 3 / 2 + (1 << 20));
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, (size + ",mode=0700").c_str()) != 0) {
    // Root in a container without the right to mount.
    if (errno == EPERM) GTEST_SKIP() << "cannot mount a file system here: " << strerror(errno);
    FAIL() << "mount: " << strerror(errno);
  }
  Configure({{"crash_dump_dir", disk.string()}});
  for (int crash = 0; crash < 3; ++crash) {
    ExpectReleased(Crash());
    const DumpFiles dumps = DumpsIn(disk);
    ASSERT_EQ(dumps.full.size(), 1u) << "crash " << crash;
    EXPECT_TRUE(IsWholeDump(dumps.full[0])) << "crash " << crash;
    // The full dump is this crash's: the newest regular dump's partner.
    const auto newest = *std::max_element(dumps.regular.begin(), dumps.regular.end(), [](auto& a, auto& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    EXPECT_EQ(dumps.full[0].filename().string(), newest.stem().string() + "_full.dmp") << "crash " << crash;
  }
  umount2(disk.c_str(), MNT_DETACH);
}

// Full dumps named after the crashed executable are this program's own,
// also in a folder whose path lacks the application's name.
TEST_F(HostileEnvironment, FullDumpsOfTheExecutableDoNotPileUp) {
  const fs::path dumps_dir = root_.path() / "dumps";
  fs::create_directories(dumps_dir);
  Configure({{"crash_dump_dir", dumps_dir.string()}});
  test::WriteFileOrFail(dumps_dir / "zq_crash_demo_1_full.dmp", "older");
  test::WriteFileOrFail(dumps_dir / "other_app_2_full.dmp", "another application's");
  ExpectReleased(Crash());
  const DumpFiles dumps = DumpsIn(dumps_dir);
  ASSERT_EQ(dumps.full.size(), 2u);
  EXPECT_FALSE(fs::exists(dumps_dir / "zq_crash_demo_1_full.dmp"));
  EXPECT_TRUE(fs::exists(dumps_dir / "other_app_2_full.dmp"));
}

}  // namespace
}  // namespace zq
