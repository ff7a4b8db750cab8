// The real zq_crash_collector on storage that others prepared or share:
// folders of another user or behind a link, stored files swapped for links,
// a folder above the storage swapped while it runs, two collectors started
// on one storage, and names from a crafted symbol file in its log lines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::collector_storage_test {
namespace {

namespace fs = std::filesystem;

using test::CollectorProcess;

// The uid of the other user (nobody) that the cases as root hand folders to.
constexpr uid_t kOtherUser = 65534;
constexpr char kSecret[] = "root-only secret";

struct Answer {
  int status = 0;
  std::string body;
};

// One request by the curl command line; |arguments| come before the URL.
Answer Fetch(const fs::path& work, const std::vector<std::string>& arguments, const std::string& url) {
  const std::string body_file = (work / "fetched.txt").string();
  fs::remove(body_file);
  test::ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  options.arguments = {options.program, "-sS", "-g", "-o", body_file, "-w", "%{http_code}"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.arguments.push_back(url);
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return {std::atoi(result.standard_output.c_str()), test::ReadFileOrEmpty(body_file)};
}

// Uploads the file |dump| to |collector|; the new report's id.
std::string Upload(const CollectorProcess& collector, const fs::path& work, const fs::path& dump) {
  const auto answer = Fetch(work, {"-F", "upload_file_minidump=@" + dump.string()},
                            "http://127.0.0.1:" + std::to_string(collector.Port()) + "/submit");
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.body;
}

std::string Url(const CollectorProcess& collector, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(collector.Port()) + path;
}

// Runs the collector with |arguments| until it ends (at most 10 s: one that
// serves is killed then).
test::ChildProcessResult RunCollector(std::vector<std::string> arguments) {
  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_collector");
  arguments.insert(arguments.begin(), options.program);
  options.arguments = arguments;
  options.timeout_ms = 10000;
  return test::RunChildProcess(options);
}

// Replaces |path| by a symbolic link to |target|.
void SwapForLink(const fs::path& path, const fs::path& target) {
  fs::remove(path);
  fs::create_symlink(target, path);
}

TEST(CollectorStorageFolders, AnotherUsersFolderOrALinkIsRefused) {
  test::ScopedTempDir root;
  const fs::path own = root.path() / "own", others = root.path() / "others";
  fs::create_directories(own);
  fs::create_symlink(own, root.path() / "link");
  const struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string error;
    bool as_root;  // needs a folder of another user
  } cases[] = {
      {"storage of another user", {"--storage", others.string()},
       "storage directory " + others.string() + " belongs to another user (uid 65534; ", true},
      {"symbols of another user", {"--storage", root.Child("s1"), "--symbols", others.string()},
       "symbol directory " + others.string() + " belongs to another user (uid 65534; ", true},
      {"storage through a link", {"--storage", root.Child("link")},
       "storage directory " + root.Child("link") + " is a symbolic link: give the directory itself", false},
      {"symbols through a link", {"--storage", root.Child("s2"), "--symbols", root.Child("link")},
       "symbol directory " + root.Child("link") + " is a symbolic link: give the directory itself", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root && geteuid() != 0) continue;  // chown needs root (as CI runs)
    // Private to its owner, as the collector would make its own.
    fs::create_directories(others);
    ASSERT_EQ(chown(others.c_str(), kOtherUser, kOtherUser), 0);
    fs::permissions(others, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> arguments = {"--port", "0", "--stackwalk", "none"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = RunCollector(arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_error.rfind("zq_crash_collector: " + c.error, 0), 0u) << result.standard_error;
    EXPECT_EQ(result.standard_output, "");
    EXPECT_TRUE(fs::is_empty(others)) << "the collector wrote into the other user's folder";
    EXPECT_TRUE(fs::is_empty(own)) << "the collector wrote through the link";
  }
}

// What the collector serves of files that someone swapped for links: never
// the file at the other end.
TEST(CollectorStorageFiles, StoredFilesSwappedForLinksAreNotFollowed) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work", storage = root.path() / "storage";
  fs::create_directories(work);
  CollectorProcess collector({"--port", "0", "--storage", storage.string(), "--stackwalk", "none"});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  test::WriteFileOrFail(work / "a.dmp", "MDMP not really a dump");
  const std::string id = Upload(collector, work, work / "a.dmp");
  ASSERT_EQ(collector.ReadWalkLine().rfind("report " + id + " not walked", 0), 0u);
  const std::string record = test::ReadFileOrEmpty(storage / (id + ".json"));

  test::WriteFileOrFail(root.path() / "secret.dmp", kSecret);
  test::WriteFileOrFail(root.path() / "secret_stacks.json",
                        nlohmann::json({{"status", "walked"}, {"why", kSecret}, {"threads", nlohmann::json::array()}}).dump());
  test::WriteFileOrFail(root.path() / "secret_record.json",
                        nlohmann::json({{"id", id}, {"received_time", "1"}, {"secret", kSecret}}).dump());
  // One at a time, the others in place: each answer would hold the secret
  // if its file were followed.
  const struct Case {
    std::string file;
    std::string target;
    std::string path;
  } cases[] = {
      {id + ".stacks.json", "secret_stacks.json", "/reports/" + id + ".json"},
      {id + ".dmp", "secret.dmp", "/reports/" + id + "/minidump"},
      {id + ".json", "secret_record.json", "/reports/" + id + "/record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SwapForLink(storage / c.file, root.path() / c.target);
    const auto answer = Fetch(work, {}, Url(collector, c.path));
    EXPECT_EQ(answer.body.find(kSecret), std::string::npos) << answer.body.substr(0, 500);
    if (c.file != id + ".stacks.json") {
      EXPECT_EQ(answer.status, 404);
    }
  }
}

// Once the collector runs, its storage is the folder it opened: a folder
// above it renamed and another put in its place changes nothing of what it
// serves or where it stores.
TEST(CollectorStorageFiles, AFolderAboveTheStorageSwappedChangesNothing) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work", parent = root.path() / "parent", moved = root.path() / "moved";
  fs::create_directories(work);
  CollectorProcess collector({"--port", "0", "--storage", (parent / "storage").string(), "--stackwalk", "none"});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  test::WriteFileOrFail(work / "a.dmp", "first dump");
  const std::string id = Upload(collector, work, work / "a.dmp");

  fs::rename(parent, moved);
  const fs::path swapped = parent / "storage";
  fs::create_directories(swapped);
  test::WriteFileOrFail(root.path() / "secret.dmp", kSecret);
  const std::string other(32, 'a');
  for (const std::string& report : {id, other}) {
    test::WriteFileOrFail(swapped / (report + ".json"),
                          nlohmann::json({{"id", report}, {"received_time", "1"}}).dump());
    fs::create_symlink(root.path() / "secret.dmp", swapped / (report + ".dmp"));
  }
  EXPECT_EQ(Fetch(work, {}, Url(collector, "/reports/" + id + "/minidump")).body, "first dump");
  EXPECT_EQ(Fetch(work, {}, Url(collector, "/reports/" + other + "/minidump")).status, 404);
  test::WriteFileOrFail(work / "b.dmp", "second dump");
  const std::string second = Upload(collector, work, work / "b.dmp");
  EXPECT_EQ(test::ReadFileOrEmpty(moved / "storage" / (second + ".dmp")), "second dump");
  EXPECT_FALSE(fs::exists(swapped / (second + ".dmp")));
}

TEST(CollectorStorageLock, ASecondCollectorOnTheSameStorageIsRefused) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work", storage = root.path() / "storage";
  fs::create_directories(work);
  const std::vector<std::string> arguments = {"--port", "0", "--storage", storage.string(), "--stackwalk", "none"};
  std::optional<CollectorProcess> first(std::in_place, arguments);
  ASSERT_GT(first->Port(), 0) << first->first_line();
  test::WriteFileOrFail(work / "a.dmp", "a dump");
  const std::string id = Upload(*first, work, work / "a.dmp");

  const auto second = RunCollector(arguments);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.standard_error, "zq_crash_collector: storage directory " + storage.string() +
                                       " is in use by another collector (it holds " +
                                       (storage / "collector.lock").string() + ")\n");
  EXPECT_EQ(second.standard_output, "");
  EXPECT_TRUE(fs::exists(storage / (id + ".dmp"))) << "the second collector removed the first's files";

  // Once the first has stopped, the storage is free again.
  first.reset();
  CollectorProcess next(arguments);
  ASSERT_GT(next.Port(), 0) << next.first_line();
  EXPECT_EQ(nlohmann::json::parse(Fetch(work, {}, Url(next, "/groups.json")).body)["report_count"], 1);
}

// Two collectors started at the same moment on a storage that does not
// exist yet: one serves with one index, the other is refused.
TEST(CollectorStorageLock, TwoCollectorsStartedAtOnceOnANewStorage_OneServes) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  test::WriteFileOrFail(work / "a.dmp", "a dump");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const fs::path storage = root.path() / ("storage" + std::to_string(round));
    const std::vector<std::string> arguments = {"--port", "0", "--storage", storage.string(), "--stackwalk", "none"};
    std::optional<CollectorProcess> collectors[2];
    std::thread other([&] { collectors[1].emplace(arguments); });
    collectors[0].emplace(arguments);
    other.join();
    const int serving = std::count_if(std::begin(collectors), std::end(collectors),
                                      [](const auto& collector) { return collector->Port() > 0; });
    ASSERT_EQ(serving, 1) << collectors[0]->first_line() << " / " << collectors[1]->first_line();
    CollectorProcess& server = collectors[0]->Port() > 0 ? *collectors[0] : *collectors[1];
    CollectorProcess& refused = collectors[0]->Port() > 0 ? *collectors[1] : *collectors[0];
    int status = 0;
    refused.Stop(&status);
    EXPECT_EQ(status, 1);
    const std::string id = Upload(server, work, work / "a.dmp");
    const auto groups = nlohmann::json::parse(Fetch(work, {}, Url(server, "/groups.json")).body);
    EXPECT_EQ(groups["report_count"], 1);
    EXPECT_EQ(groups["groups"][0]["newest_report"], id);
  }
}

// A symbol file is client text: a function name that holds terminal
// controls reaches the log line of the walk escaped.
TEST(CollectorWalkLines, NamesFromASymbolFileReachTheTerminalEscaped) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  CollectorProcess collector({"--port", "0", "--storage", root.Child("storage")});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  const fs::path dump = test::CaptureDemoCrash(root.path() / "crash", "segv");
  ASSERT_FALSE(dump.empty());
  const std::string id = Upload(collector, work, dump);
  ASSERT_EQ(collector.ReadWalkLine().rfind("report " + id + " walked: ", 0), 0u);

  test::ChildProcessOptions dump_syms;
  dump_syms.program = test::MinidumpToolPath("dump_syms");
  dump_syms.arguments = {dump_syms.program, test::ProgramPath("zq_crash_demo")};
  std::string symbols = test::RunChildProcess(dump_syms).standard_output;
  const std::string name = "CrashWithNullWrite";
  const auto at = symbols.find(name);
  ASSERT_NE(at, std::string::npos);
  symbols.replace(at, name.size(), "Crash\x1b[2J\x1b]0;owned\x07\xc2\x9bWithNullWrite");
  test::WriteFileOrFail(work / "demo.sym", symbols);
  ASSERT_EQ(Fetch(work, {"--data-binary", "@" + (work / "demo.sym").string()}, Url(collector, "/symbols")).status, 200);

  const std::string line = collector.ReadWalkLine();
  EXPECT_EQ(line.rfind("report " + id + " walked: Crash\\x1b[2J\\x1b]0;owned\\x07\\xc2\\x9bWithNullWrite", 0), 0u)
      << line;
  EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return c >= 0 && c < 0x20; }), 0) << line;
}

}  // namespace
}  // namespace zq::collector_storage_test
