/*
 * Checks ReportIndex against a real SQLite file in a temporary directory of each test's own. The
 * fixture makes and clears that directory and builds reports with fixed fields, so a test states
 * just what it varies. Each test opens an index first, puts reports with chosen times and
 * signatures, and then compares the answers with figures worked out by hand. The last test also
 * changes the file between openings to see when the index starts empty.
 */
#include "collector/report_index.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "collector/crash_signature.h"

namespace zq::collector {
namespace {

class ReportIndexTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep tests that run at the same time apart. The directory
  // is emptied first because a process id can come round again, and a leftover index would make
  // Open report fresh as false.
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("zq_index_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    path_ = directory_ / "index.sqlite3";
  }
  // Runs after the test body, whose local index is destroyed by then, so the directory goes after
  // its user.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  static IndexedReport Report(std::string id, std::string time, std::string signature,
                              std::string version = "1.0", std::string type = "renderer") {
    IndexedReport report;
    report.id = std::move(id);
    report.received_time = std::move(time);
    // Must come before the next line, which moves signature away and leaves it unspecified.
    report.group_id = GroupId(signature);
    report.signature = std::move(signature);
    report.reason = "SIGSEGV";
    report.version = std::move(version);
    report.process_type = std::move(type);
    report.platform = "Linux";
    report.walk_status = "walked";
    return report;
  }

  std::filesystem::path directory_;
  std::filesystem::path path_;
};

TEST_F(ReportIndexTest, GroupsCountAndDateTheirReportsNewestActivityFirst) {
  ReportIndex index;
  bool fresh = false;
  std::string why;
  ASSERT_TRUE(index.Open(path_, &fresh, &why)) << why;
  EXPECT_TRUE(fresh);
  struct stat status{};
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The times are not in the order of the calls: a2 is the newest but goes in second. An index
  // that took the last one put for the newest would answer a3.
  ASSERT_TRUE(index.Put(Report("a1", "2026-01-01T00:00:00.000Z", "f | main", "1.0", "browser"), &why));
  ASSERT_TRUE(index.Put(Report("a2", "2026-01-03T00:00:00.000Z", "f | main", "1.1", "renderer"), &why));
  ASSERT_TRUE(index.Put(Report("a3", "2026-01-02T00:00:00.000Z", "f | main", "1.0", "renderer"), &why));
  ASSERT_TRUE(index.Put(Report("b1", "2026-01-02T12:00:00.000Z", "g | main"), &why));
  EXPECT_EQ(index.ReportCount(), 4);
  EXPECT_EQ(index.GroupCount(), 2);

  const auto groups = index.Groups(10, 0);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].signature, "f | main");
  EXPECT_EQ(groups[0].count, 3);
  EXPECT_EQ(groups[0].first_seen, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(groups[0].last_seen, "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(groups[0].newest_report, "a2");
  EXPECT_EQ(groups[0].versions, (std::vector<std::string>{"1.0", "1.1"}));
  EXPECT_EQ(groups[0].process_types, (std::vector<std::string>{"browser", "renderer"}));
  EXPECT_EQ(groups[0].reason, "SIGSEGV");
  EXPECT_EQ(index.Groups(1, 1).at(0).signature, "g | main");

  // The limit of 2 leaves out a1, the oldest of the three.
  const auto reports = index.GroupReports(GroupId("f | main"), 2, 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, "a2");
  EXPECT_EQ(reports[1].id, "a3");

  // New symbols change a report's signature: it moves to its new group.
  ASSERT_TRUE(index.Put(Report("a2", "2026-01-03T00:00:00.000Z", "g | main"), &why));
  // Putting a2 again replaces its entry, so f keeps a1 and a3 while g has b1 and a2. The newest
  // activity moves too: g now ends on January 3 and f on January 2, which swaps the order of the
  // groups.
  EXPECT_EQ(index.Group(GroupId("f | main"))->count, 2);
  EXPECT_EQ(index.Group(GroupId("g | main"))->count, 2);
  EXPECT_EQ(index.Groups(10, 0).at(0).signature, "g | main");
  EXPECT_FALSE(index.Group("0000000000000000"));
}

// The list of groups filtered by product and version: only the groups with
// such reports, their figures of those reports alone; a filter's text is
// data, never SQL.
TEST_F(ReportIndexTest, FiltersGroupsByProductAndVersion) {
  ReportIndex index;
  bool fresh = false;
  std::string why;
  ASSERT_TRUE(index.Open(path_, &fresh, &why)) << why;
  // Group f holds n1, n2 and m1, g holds n3, and h holds q1. The times follow this order, one day
  // apart.
  const struct {
    const char* id;
    const char* signature;
    const char* product;
    const char* version;
  } reports[] = {{"n1", "f", "Notes", "1.0"}, {"n2", "f", "Notes", "2.0"}, {"n3", "g", "Notes", "2.0"},
                 {"m1", "f", "Mail", "1.0"},  {"q1", "h", "x' OR '1'='1", "1.0"}};
  int day = 1;
  for (const auto& r : reports) {
    // The day is one digit after a fixed zero, so the table can hold at most nine reports before
    // the times stop sorting as text.
    IndexedReport report = Report(r.id, "2026-01-0" + std::to_string(day++) + "T00:00:00.000Z", r.signature,
                                  r.version);
    report.product = r.product;
    report.title = std::string("title of ") + r.id;
    ASSERT_TRUE(index.Put(report, &why)) << why;
  }
  // Expected figures per filter. Version 1.0, for example, matches n1, m1 and q1: three reports in
  // the two groups f and h, two of them in f. The quote and the percent sign must match as plain
  // text, so the latter finds nothing.
  const struct {
    GroupFilter filter;
    std::int64_t groups;
    std::int64_t reports;
    std::int64_t count_of_f;  // -1: f not listed
  } cases[] = {
      {{}, 3, 5, 3},
      {{.product = "Notes"}, 2, 3, 2},
      {{.product = "Notes", .version = "2.0"}, 2, 2, 1},
      {{.version = "1.0"}, 2, 3, 2},
      {{.product = "Mail", .version = "2.0"}, 0, 0, -1},
      {{.product = "x' OR '1'='1"}, 1, 1, -1},
      {{.product = "%"}, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.product + "/" + c.filter.version);
    EXPECT_EQ(index.GroupCount(c.filter), c.groups);
    EXPECT_EQ(index.ReportCount(c.filter), c.reports);
    const auto groups = index.Groups(c.filter, 10, 0);
    ASSERT_EQ(static_cast<std::int64_t>(groups.size()), c.groups);
    std::int64_t count_of_f = -1;
    for (const auto& group : groups) {
      // Takes matched, since count stays at 3 for f whatever the filter.
      if (group.signature == "f") count_of_f = group.matched;
    }
    EXPECT_EQ(count_of_f, c.count_of_f);
  }
  GroupFilter notes_filter;
  notes_filter.product = "Notes";
  const auto notes = index.Groups(notes_filter, 10, 0);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].signature, "g");  // n3 is the newest Notes report
  // The second group is f. Its products still include Mail, but its newest report and title come
  // from the matching reports alone: m1 is newer than n2, yet it belongs to Mail.
  EXPECT_EQ(notes[1].products, (std::vector<std::string>{"Mail", "Notes"})) << "of the whole group";
  EXPECT_EQ(notes[1].newest_report, "n2");
  EXPECT_EQ(notes[1].title, "title of n2");
  // Unfiltered, m1 counts as activity, so the order is h, f, g and f is again at position 1.
  EXPECT_EQ(index.Groups(10, 0).at(1).products, (std::vector<std::string>{"Mail", "Notes"}));
  EXPECT_EQ(index.Report("n1")->product, "Notes");
}

TEST_F(ReportIndexTest, FindsTheReportsThatUseAModuleAndThoseNotWalked) {
  ReportIndex index;
  bool fresh = false;
  std::string why;
  ASSERT_TRUE(index.Open(path_, &fresh, &why)) << why;
  auto first = Report("r1", "2026-01-01T00:00:00.000Z", "x");
  first.modules = {{"app", "AAAA"}, {"libc.so.6", "BBBB"}};
  auto second = Report("r2", "2026-01-02T00:00:00.000Z", "x");
  second.modules = {{"app", "CCCC"}};
  second.walk_status = "pending";
  auto third = Report("r3", "2026-01-03T00:00:00.000Z", "x");
  third.walk_status = "unavailable";
  for (const auto& report : {first, second, third}) ASSERT_TRUE(index.Put(report, &why)) << why;
  // Both the file and the id have to match: r2 uses app as well, but under another id.
  EXPECT_EQ(index.ReportsUsingModule("app", "AAAA"), std::vector<std::string>{"r1"});
  EXPECT_TRUE(index.ReportsUsingModule("app", "DDDD").empty());
  EXPECT_EQ(index.Report("r1")->modules.size(), 2u);
  EXPECT_EQ(index.ReportsToWalk(false), std::vector<std::string>{"r2"});
  EXPECT_EQ(index.ReportsToWalk(true), (std::vector<std::string>{"r2", "r3"}));
}

TEST_F(ReportIndexTest, ADamagedOrOlderIndexIsMadeAnew) {
  // The index is local to the lambda, so it is destroyed before a later step touches the file. A
  // failed ASSERT here leaves just the lambda, not the test.
  const auto put_one = [&] {
    ReportIndex index;
    bool fresh = false;
    std::string why;
    ASSERT_TRUE(index.Open(path_, &fresh, &why)) << why;
    ASSERT_TRUE(index.Put(Report("r1", "2026-01-01T00:00:00.000Z", "x"), &why));
  };
  const auto reopen = [&](bool expect_fresh) {
    ReportIndex index;
    bool fresh = false;
    std::string why;
    ASSERT_TRUE(index.Open(path_, &fresh, &why)) << why;
    EXPECT_EQ(fresh, expect_fresh);
    EXPECT_EQ(index.ReportCount(), expect_fresh ? 0 : 1);
  };
  put_one();
  reopen(false);

  {  // an index of an older schema
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // SQLite keeps user_version in the database file for the application's use. Zero differs from
    // kIndexSchemaVersion, while the tables and the report stay intact, so the version alone must
    // cause the rebuild.
    sqlite3_exec(db, "PRAGMA user_version = 0", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  reopen(true);

  // The reopening above left an empty index, so a report is put again for the damage to wipe out.
  put_one();
  {  // not a database at all
    // Any write-ahead log left beside the database goes too, so that SQLite can't restore pages
    // from it over the garbage. Removing a file that doesn't exist is no error.
    std::filesystem::remove(path_.string() + "-wal");
    std::filesystem::remove(path_.string() + "-shm");
    // The text lacks the header that a SQLite file starts with. The stream is a temporary, so it
    // is flushed and closed at the end of this statement, before the index is opened again.
    std::ofstream(path_, std::ios::trunc) << std::string(8192, 'x');
  }
  reopen(true);
}

}  // namespace
}  // namespace zq::collector
