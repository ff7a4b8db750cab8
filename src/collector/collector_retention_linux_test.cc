// The retention of the real collector: reports past their age, then the
// oldest while the storage is over its size, go with all their files, while
// uploads go on; their group keeps its count and first sighting, also in an
// index made anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// Each test runs collector processes on one temporary storage folder and talks to them with curl.
// The folder outlives the process, so a test can stop the collector, edit the stored files and
// start it again on them.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { test::WriteFileOrFail(root_.path() / "x.dmp", "MDMP not a dump, but stored"); }

  void Start(std::vector<std::string> arguments) {
    // Put in front, so a test's own options come later on the line. Port 0 lets the system choose
    // a free port, and with walks off no stack walker has to be installed.
    arguments.insert(arguments.begin(), {"--port", "0", "--storage", storage().string(), "--stackwalk", "none"});
    // emplace destroys the previous CollectorProcess, if there is one, before it makes the new
    // one.
    collector_.emplace(arguments);
    ASSERT_GT(collector_->Port(), 0) << collector_->first_line();
  }
  // Stops the collector and throws its index away: the next start makes it
  // anew from the report files.
  void StopAndForgetIndex() {
    collector_.reset();
    // The -wal and -shm files are SQLite's write-ahead log and shared memory; they go too, so that
    // nothing of the old database is left. remove does not fail on a file that is absent.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(storage() / (std::string("index.sqlite3") + suffix));
  }
  fs::path storage() const { return root_.path() / "storage"; }

  std::string Upload() const {
    test::ChildProcessOptions options;
    options.program = "/usr/bin/curl";
    options.arguments = {options.program, "-sS", "-F", "prod=App", "-F", "upload_file_minidump=@" + root_.Child("x.dmp"),
                         "http://127.0.0.1:" + std::to_string(collector_->Port()) + "/submit"};
    const auto result = test::RunChildProcess(options);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_output.substr(0, result.standard_output.find_first_of("\r\n"));
  }
  nlohmann::json Groups() const {
    test::ChildProcessOptions options;
    options.program = "/usr/bin/curl";
    options.arguments = {options.program, "-sS",
                         "http://127.0.0.1:" + std::to_string(collector_->Port()) + "/groups.json"};
    return nlohmann::json::parse(test::RunChildProcess(options).standard_output);
  }
  // Sets the received time of the report |id| as stored.
  void SetReceivedTime(const std::string& id, const std::string& time) const {
    // Changes only the record file, so the new time takes effect through an index made anew from
    // the files.
    const fs::path path = storage() / (id + ".json");
    nlohmann::json record = nlohmann::json::parse(test::ReadFileOrEmpty(path));
    record["received_time"] = time;
    test::WriteFileOrFail(path, record.dump());
  }
  std::set<std::string> ReportIds() const {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator(storage())) {
      const std::string name = entry.path().filename();
      // Takes files named by 32 lowercase hex digits and a dot, which leaves the index and other
      // files out; the several files of one report fall together in the set.
      if (name.size() > 32 && name[32] == '.' && name.find_first_not_of("0123456789abcdef") == 32) {
        ids.insert(name.substr(0, 32));
      }
    }
    return ids;
  }

  test::ScopedTempDir root_;
  std::optional<test::CollectorProcess> collector_;
};

TEST_F(RetentionTest, OldReportsGoWhileUploadsGoOnAndTheirGroupKeepsItsFigures) {
  Start({});
  std::vector<std::string> ids;
  // Six reports, of which the first four get old times below; the last two keep their real time
  // and are well within 30 days.
  for (int i = 0; i < 6; ++i) ids.push_back(Upload());
  StopAndForgetIndex();
  const std::vector<std::string> old_times = {"2020-01-02T03:04:05.000Z", "2020-02-01T00:00:00.000Z",
                                              "2021-06-01T00:00:00.000Z", "2022-01-01T00:00:00.000Z"};
  for (std::size_t i = 0; i < old_times.size(); ++i) SetReceivedTime(ids[i], old_times[i]);

  Start({"--keep-days", "30"});
  std::vector<std::string> during;
  // Uploads run while the collector may be removing reports, so the test covers both at once.
  // |during| belongs to this thread until the join.
  std::thread uploads([&] {
    for (int i = 0; i < 5; ++i) during.push_back(Upload());
  });
  std::string line;
  // Other lines may come first, such as those about uploads; the loop gives up after 20.
  for (int i = 0; i < 20 && line.find("retention:") == std::string::npos; ++i) line = collector_->ReadLine();
  uploads.join();
  EXPECT_EQ(line.rfind("retention: removed 4 report(s), 0 MiB (Reports are kept for 30 days; the oldest go first.)", 0),
            0u)
      << line;
  std::set<std::string> expected(ids.begin() + 4, ids.end());
  expected.insert(during.begin(), during.end());
  EXPECT_EQ(ReportIds(), expected) << "the old reports' dumps, records and stacks are gone, nothing else";
  nlohmann::json groups = Groups();
  ASSERT_EQ(groups["groups"].size(), 1u) << groups.dump();
  // Of 6 + 5 = 11 received reports 4 are gone: 7 are kept, while the group's count stays at 11.
  EXPECT_EQ(groups["report_count"], 7);
  EXPECT_EQ(groups["groups"][0]["count"], 11);
  EXPECT_EQ(groups["groups"][0]["kept"], 7);
  EXPECT_EQ(groups["groups"][0]["first_seen"], old_times[0]);
  EXPECT_EQ(groups["retention"], "Reports are kept for 30 days; the oldest go first.");

  // An index made anew has the group's figures back from the storage.
  StopAndForgetIndex();
  Start({});
  groups = Groups();
  EXPECT_EQ(groups["groups"][0]["count"], 11) << groups.dump();
  EXPECT_EQ(groups["groups"][0]["first_seen"], old_times[0]);
  EXPECT_EQ(groups["retention"], "Reports are kept for ever.");
}

TEST_F(RetentionTest, OldestGoWhileTheStorageIsOverItsSize) {
  Start({});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Upload());
  collector_.reset();
  // Dumps of 600 MiB that take no disk: files with holes.
  for (const std::string& id : ids) fs::resize_file(storage() / (id + ".dmp"), 600ull << 20);
  Start({"--max-storage-gib", "1"});
  std::string line;
  for (int i = 0; i < 20 && line.find("retention:") == std::string::npos; ++i) line = collector_->ReadLine();
  // The dumps take 1800 MiB against a limit of 1024. Without the oldest 1200 remain, still too
  // many; without the second 600 remain, which fits. So 2 reports and 1200 MiB go.
  EXPECT_EQ(line.rfind("retention: removed 2 report(s), 1200 MiB (Reports are kept within 1 GiB; ", 0), 0u) << line;
  EXPECT_EQ(ReportIds(), std::set<std::string>{ids[2]}) << "the newest stays";
  EXPECT_EQ(Groups()["groups"][0]["count"], 3);
}

}  // namespace
}  // namespace zq
