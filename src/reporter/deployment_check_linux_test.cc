// The reporter's deployment as a process: --check on configurations written
// by zq_crash_config in a test's own home, and the dump directory's bound
// kept by the sweep and by a real crash's run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "dump_comment/minidump_comment.h"
#include "platform/debug_output.h"
#include "test_support/child_process.h"
#include "test_support/loopback_http_server.h"
#include "test_support/minidump_builder.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test gets its own temporary tree: the copied programs in bin, and home, config and cache
// folders that the child processes are pointed to through environment variables. A test writes a
// configuration, lays out dumps with chosen ages, runs the reporter or crashes the demo, then
// judges the captured output and the files left on disk.
class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::CopyReporterPrograms(bin_);
    // Only the configuration root is made. The application's own folder below it stays absent
    // unless a test creates it, because its presence decides how the crash log line reads.
    fs::create_directories(root_.path() / "config");
  }

  // Writes |settings| as the "zq_crash_reporter" section of the copy beside
  // the reporter, encrypted by the configuration tool.
  void Configure(const Json& settings) {
    // The plain settings are only the tool's input. A second call in the same test overwrites both
    // this file and the encrypted copy, so the last call decides what the next run loads.
    test::WriteFileOrFail(root_.path() / "settings.json",
                          Json{{"zq_crash_reporter", settings}}.dump());
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_config");
    options.arguments = {options.program,
                         "encrypt",
                         "--strict",
                         root_.Child("settings.json"),
                         "-o",
                         test::PathToUtf8(bin_ / "zq_crash_reporter_config.dat")};
    const auto result = test::RunChildProcess(options);
    // A fatal assertion leaves only this helper: the calling test goes on, so its later failures
    // may merely follow from this one.
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  }

  // Runs the copied reporter with |arguments| in the test's home, its
  // messages on standard output only when |messages| is set; |environment|
  // goes on top.
  test::ChildProcessResult Run(const std::vector<std::string>& arguments, bool messages = false,
                               const std::map<std::string, std::string>& environment = {}) {
    test::ChildProcessOptions options;
    options.program = test::PathToUtf8(bin_ / "zq_crash_reporter");
    options.arguments = {options.program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {{"HOME", root_.Child("home")},
                           {"XDG_CONFIG_HOME", root_.Child("config")},
                           {"XDG_CACHE_HOME", root_.Child("cache")},
                           {"TMPDIR", root_.Utf8()}};
    // Applied after the defaults so that a case can replace one of them, as the case that moves
    // XDG_CACHE_HOME does.
    for (const auto& [name, value] : environment) options.environment[name] = value;
    // A name inherited from the shell that runs the tests could otherwise stand in for the
    // configured app_name, which the expected lines name as the source.
    options.unset_environment = {"crash_report_app_name"};
    if (messages) {
      options.environment[platform::kDebugOutputVariable] = "stdout";
    } else {
      // Unset rather than left alone: an inherited value could mix diagnostic messages with the
      // check's lines.
      options.unset_environment.push_back(platform::kDebugOutputVariable);
    }
    auto result = test::RunChildProcess(options);
    // A non-fatal expectation, since the fatal kind cannot be used in a function that returns a
    // value. Callers still get the result and see its output in their own checks.
    EXPECT_TRUE(result.started && !result.timed_out);
    return result;
  }

  // Crashes the copied demo (segv, application "ZqDemo") under the copied
  // reporter, its messages on standard output.
  test::ChildProcessResult CrashDemo() {
    test::ChildProcessOptions options;
    options.program = test::PathToUtf8(bin_ / "zq_crash_demo");
    // The hand-off by arguments makes the reporter take its crash from its first argument instead
    // of a shared block.
    options.arguments = {options.program, "--crash=segv", "--handoff=args"};
    options.environment = {{"HOME", root_.Child("home")},
                           {"XDG_CONFIG_HOME", root_.Child("config")},
                           {"XDG_CACHE_HOME", root_.Child("cache")},
                           {"TMPDIR", root_.Utf8()},
                           {"crash_report_app_name", "ZqDemo"},
                           {platform::kDebugOutputVariable, "stdout"}};
    // The result goes back unchecked. Callers assert that the demo started, and leave its exit
    // code alone because the program is meant to die of the signal.
    return test::RunChildProcess(options);
  }

  // The default dump directory of application "CheckApp".
  fs::path Dumps() const { return root_.path() / "cache" / "CheckApp" / "crash_dumps"; }

  // Must stay declared before bin_, whose initializer reads this path; members are initialized in
  // order of declaration.
  test::ScopedTempDir root_;
  const fs::path bin_ = root_.path() / "bin";
};

// Splits at newlines and drops them. A final newline adds no empty entry, so back() is the last
// printed line; empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A 16 KiB dump with a comment, uploaded or pending, |hours| old.
void WriteDump(const fs::path& path, bool uploaded, int hours) {
  const std::string comment = BuildMinidumpComment({{"prod", "CheckApp"}}, uploaded);
  // The dump is built once without padding to learn its size, and the rest up to 16384 is padding:
  // a bare size of 600 would get 15784. The comment must leave the bare dump no larger than 16384,
  // because the subtraction is unsigned and would wrap.
  test::WriteFileOrFail(
      path, test::BuildCommentedMinidump(comment,
                                         16384 - test::BuildCommentedMinidump(comment, 0).size()));
  // Set last, since writing the file would make it new again. The age rules under test go by this
  // time.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
}

// A loopback port that nothing listens on.
int ClosedPort() {
  // Listening yields a port that was free, and closing it again makes a connection there be
  // refused at once, which is the reason the dead-server case expects in its line.
  int port = 0;
  const auto socket = test::loopback::Listen(&port);
  test::loopback::Close(socket);
  return port;
}

TEST_F(DeploymentTest, CheckOfAGoodDeploymentSaysWhatACrashWouldMeet) {
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.listening());
  // The query carries a recognizable word so that the end of the test can prove it is not printed.
  Configure({{"app_name", "CheckApp"},
             {"crashpad_server_url", server.url() + "/submit?token=secret"},
             {"max_dump_dir_mib", 512}});
  // With this folder present the crash log line reads "ok"; without it the same line is a warning,
  // as the next test shows.
  fs::create_directories(root_.path() / "config" / "CheckApp");
  fs::create_directories(Dumps());
  // The mode is set explicitly because create_directories follows the umask, which may leave
  // access for others, and the check expects a private folder.
  fs::permissions(Dumps(), fs::perms::owner_all, fs::perm_options::replace);
  // One uploaded and two pending dumps of 16 KiB each give the 16.0, 32.0 and 48.0 KiB of the
  // expected line. Their ages do not matter here, as max_dump_age_days is 0.
  WriteDump(Dumps() / "app_1.dmp", true, 30);
  WriteDump(Dumps() / "app_2.dmp", false, 20);
  WriteDump(Dumps() / "app_3.dmp", false, 10);

  const auto result = Run({"--check"});
  EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  const std::string dumps = root_.Child("cache/CheckApp/crash_dumps/");
  // Takes what follows the last colon, so it relies on the server's URL ending with the port.
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  const std::vector<std::string> expected = {
      "ok    configuration beside the reporter: " +
          root_.Child("bin/zq_crash_reporter_config.dat") + " loaded",
      "--    configuration in the roaming folder: " +
          root_.Child("config/CheckApp/zq_crash_reporter_config.dat") + " not present",
      "ok    application name: CheckApp (app_name of the configuration)",
      "ok    dumps: 2 pending (32.0 KiB), 1 uploaded (16.0 KiB), 48.0 KiB in the folder",
      "ok    dump storage: max_dump_dir_mib 512, max_dump_age_days 0 (0: no bound)",
      "ok    crash log: " + root_.Child("config/CheckApp/crash_log.txt"),
      "ok    monitoring library: loaded from " + root_.Child("bin/libquarlin.so"),
      "ok    crash server: 127.0.0.1:" + port + " reachable",
      "--    analytics host: none configured (wex_host: no crash events are sent)",
      "--    installation manifest: " + root_.Child("bin/md5.json") +
          " not present: the installation is not checked",
      "ok    result: a crash would be captured and kept in " + dumps,
  };
  const std::vector<std::string> lines = Lines(result.standard_output);
  // Whole lines are compared, but neither their order nor additional lines are checked.
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << "missing: " << line << "\n"
        << result.standard_output;
  }
  // Only the beginning is compared, since the free space that follows differs from machine to
  // machine.
  EXPECT_NE(result.standard_output.find("ok    dump directory: " + dumps +
                                        " (exists, private, writable, "),
            std::string::npos)
      << result.standard_output;
  EXPECT_EQ(result.standard_output.find("secret"), std::string::npos)
      << "the URL's query is not shown";
  EXPECT_TRUE(server.Requests().empty()) << "the probe sends nothing";
}

TEST_F(DeploymentTest, CheckNamesWhatAWeakDeploymentLoses) {
  const int dead = ClosedPort();
  fs::create_directories(root_.path() / "open");
  // Set after creation because the umask would normally strip the write permission for others, and
  // then the folder would not count as open.
  fs::permissions(root_.path() / "open", fs::perms::all, fs::perm_options::replace);  // 0777
  // One deployment and what its check must say: the settings to write, variables laid over the
  // defaults, the exit code and the lines that must appear. A warning leaves the exit code at 0; a
  // failure makes it 1.
  struct Case {
    const char* name;
    Json settings;
    std::map<std::string, std::string> environment;
    int exit_code;
    std::vector<std::string> lines;
  } cases[] = {
      {"no crash log folder, a dead crash server",
       {{"app_name", "CheckApp"},
        {"crashpad_server_url", "http://127.0.0.1:" + std::to_string(dead) + "/submit"}},
       {},
       0,
       {"warn  crash log: " + root_.Child("config/CheckApp/") +
            " does not exist: the crash log is not written (the reporter does not create that "
            "folder; "
            "the application or its installer must)",
        "warn  crash server: 127.0.0.1:" + std::to_string(dead) +
            " unreachable within 2.0 s (connection refused): dumps stay pending until "
            "/crashpad_upload "
            "reaches it",
        "ok    result: a crash would be captured and kept in " +
            root_.Child("cache/CheckApp/crash_dumps/")}},
      {"a configured dump folder that others may write to",
       {{"app_name", "CheckApp"}, {"crash_dump_dir", root_.Child("open")}},
       {},
       1,
       {"FAIL  dump directory: crash_dump_dir " + root_.Child("open") +
            " is writable by other users; dumps would go to " +
            root_.Child("cache/CheckApp/crash_dumps/"),
        "FAIL  result: dump directory: crash_dump_dir " + root_.Child("open") +
            " is writable by other users; dumps would go to " +
            root_.Child("cache/CheckApp/crash_dumps/")}},
      {"no private folder at all",
       {{"app_name", "CheckApp"}},
       {{"XDG_CACHE_HOME", root_.Child("open")}},
       1,
       {"FAIL  dump directory: no private folder (" + root_.Child("open/CheckApp/crash_dumps/") +
        " lies in " + root_.Child("open") +
        ", which other users may change): no dump would be written"}},
  };
  // The cases share one tree, so folders made by an earlier case are still there for a later one;
  // only the configuration and the environment change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.settings);
    const auto result = Run({"--check"}, false, c.environment);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.standard_output;
    const std::vector<std::string> lines = Lines(result.standard_output);
    for (const std::string& line : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
          << "missing: " << line << "\n"
          << result.standard_output;
    }
    // Both prefixes are 14 characters long: six for the verdict column and eight for "result: ".
    // The test for emptiness keeps back() from being called on an empty vector.
    EXPECT_EQ(lines.empty() ? "" : lines.back().substr(0, 14),
              c.exit_code == 0 ? "ok    result: " : "FAIL  result: ");
  }
  // Checked after all the cases, so a single run that created the folder would show here.
  EXPECT_FALSE(fs::exists(root_.path() / "config" / "CheckApp"))
      << "the crash log's folder is not created";
}

// The sweep keeps the bound: the uploaded dump past its age goes with its
// manifest and full dump, the pending one stays.
TEST_F(DeploymentTest, SweepRemovesUploadedDumpsPastTheirAge) {
  // Two days are 48 hours: the uploaded dump of 72 hours is past the bound, the uploaded one of 24
  // hours is not, and the pending one of 72 hours is spared for being pending.
  Configure({{"app_name", "CheckApp"}, {"max_dump_age_days", 2}});
  fs::create_directories(Dumps());
  fs::permissions(Dumps(), fs::perms::owner_all, fs::perm_options::replace);
  WriteDump(Dumps() / "app_1.dmp", true, 72);
  // The companions are tied to app_1.dmp by name alone. They must go with it, yet the message
  // counts one dump, not three files.
  test::WriteFileOrFail(Dumps() / "app_1.dmp.json", "{}");
  test::WriteFileOrFail(Dumps() / "app_1_full.dmp", "full");
  WriteDump(Dumps() / "app_2.dmp", false, 72);
  WriteDump(Dumps() / "app_3.dmp", true, 24);
  // Messages are switched on because the removal is reported only there. This path returns 0
  // whatever the sweep did, so the files left are the real evidence.
  const auto result = Run({"/crashpad_upload"}, /*messages=*/true);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(
      result.standard_output.find("[zq_crash] dump storage: removed 1 dumps from " +
                                  root_.Child("cache/CheckApp/crash_dumps/") +
                                  " (1 uploaded past 2 days, 0 uploaded and 0 pending over 0 MiB)"),
      std::string::npos)
      << result.standard_output;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(Dumps())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"app_2.dmp", "app_3.dmp"}));
}

// A crash over the bound: the older dumps go, the crash's own stay.
TEST_F(DeploymentTest, CrashRunKeepsItsOwnDumpsOverTheBound) {
  const fs::path dumps = root_.path() / "cache" / "ZqDemo" / "crash_dumps";
  // This copy lies directly in the configuration root rather than beside the reporter, where this
  // test writes none.
  test::WriteEncryptedConfig(
      root_.path() / "config" / "zq_crash_reporter_config.dat",
      {{"zq_crash_reporter", {{"app_name", "ZqDemo"}, {"max_dump_dir_mib", 1}}}});
  fs::create_directories(dumps);
  fs::permissions(dumps, fs::perms::owner_all, fs::perm_options::replace);
  // The two old dumps take 32 KiB, far below the bound of 1 MiB, so it is the new crash's files
  // that exceed it. One is uploaded and one pending, to show that both kinds give way.
  WriteDump(dumps / "old_1.dmp", true, 5);
  WriteDump(dumps / "old_2.dmp", false, 4);
  const auto result = CrashDemo();
  ASSERT_TRUE(result.started);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dumps)) left.insert(entry.path().filename());
  // Fatal, because the names checked below mean little if the crash left no dumps or an old one
  // survived.
  ASSERT_EQ(left.size(), 3u) << result.standard_output
                             << result.standard_error;  // the crash's dump, full dump, manifest
  for (const std::string& name : left) {
    EXPECT_TRUE(name.starts_with("zq_crash_demo_")) << name;
  }
  EXPECT_NE(result.standard_output.find("[zq_crash] dump storage: removed 2 dumps from "),
            std::string::npos)
      << result.standard_output;
}

TEST_F(DeploymentTest, FullMemoryDumpOnlyWhenTheSettingLeavesItOn) {
  const fs::path dumps = root_.path() / "cache" / "ZqDemo" / "crash_dumps";
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full);
    // Clears the previous round's files, so that the counts below belong to this crash alone.
    fs::remove_all(dumps);
    test::WriteEncryptedConfig(root_.path() / "config" / "zq_crash_reporter_config.dat",
                               {{"zq_crash_reporter", {{"app_name", "ZqDemo"}, {"full_memory_dump", full}}}});
    const auto result = CrashDemo();
    ASSERT_TRUE(result.started);
    std::size_t regular = 0, full_dumps = 0;
    for (const auto& entry : fs::directory_iterator(dumps)) {
      const std::string name = entry.path().filename();
      // A full dump also ends in ".dmp", so the regular count has to exclude the longer suffix.
      // Each comparison adds 0 or 1.
      full_dumps += name.ends_with("_full.dmp");
      regular += name.ends_with(".dmp") && !name.ends_with("_full.dmp");
    }
    EXPECT_EQ(regular, 1u) << result.standard_output;
    EXPECT_EQ(full_dumps, full ? 1u : 0u);
    // The message must appear exactly when the setting is off; with it on, its presence would mean
    // that the full dump was skipped.
    EXPECT_EQ(result.standard_output.find("no full memory dump (full_memory_dump is false)") != std::string::npos,
              !full);
  }
}

// The installation that --check compares with its md5.json is the one that
// install_dir names, not the reporter's own folder.
TEST_F(DeploymentTest, CheckComparesTheConfiguredInstallationFolder) {
  const fs::path app = root_.path() / "app";
  test::WriteFileOrFail(app / "a.txt", "a");
  // The digest belongs to the one-letter content written above, so the two must be changed
  // together.
  test::WriteFileOrFail(app / "md5.json", R"({"files":{"a.txt":"0cc175b9c0f1b6a831c399e269772661"}})");
  Configure({{"app_name", "CheckApp"}, {"install_dir", test::PathToUtf8(app)}});
  const auto result = Run({"--check"});
  const std::vector<std::string> lines = Lines(result.standard_output);
  // The path in the line is the proof: bin_ has no md5.json, so looking there would report the
  // manifest as not present.
  const std::string line = "ok    installation manifest: " + test::PathToUtf8(app / "md5.json") +
                           ": 1 files, all as listed";
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << result.standard_output;
}

}  // namespace
}  // namespace zq
