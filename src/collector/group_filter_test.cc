// The group list's filter from its URL, the order of versions and the marks
// they give, and the index answering filtered, sorted and daily questions.
#include "collector/group_filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "collector/crash_signature.h"
#include "collector/report_index.h"
#include "collector/version_order.h"

namespace zq::collector {
namespace {

// Each case is either accepted, with the query string the filter turns back into, or refused with
// the exact sentence. Going through QueryString also shows what is dropped: "last_seen" is the
// default, so it does not come back.
TEST(GroupFilter, ReadFromTheUrlOrRefusedWithAReason) {
  const struct Case {
    std::multimap<std::string, std::string> parameters;
    std::string error;  // empty: accepted
    std::string query;  // of the accepted filter
  } cases[] = {
      {{}, "", ""},
      {{{"product", "Zq App"}, {"version", "1.2"}, {"sort", "count"}}, "", "product=Zq%20App&version=1.2&sort=count"},
      {{{"from", "2024-02-29"}, {"to", "2024-02-29"}, {"sort", "last_seen"}}, "", "from=2024-02-29&to=2024-02-29"},
      {{{"q", "' OR 1=1 --%_"}}, "", "q=%27%20OR%201%3D1%20--%25_"},
      {{{"from", "2023-02-29"}}, "from is not a date (YYYY-MM-DD)", ""},
      {{{"to", "2024-1-01"}}, "to is not a date (YYYY-MM-DD)", ""},
      {{{"to", "2024-01-01x"}}, "to is not a date (YYYY-MM-DD)", ""},
      {{{"from", "2024-03-02"}, {"to", "2024-03-01"}},
       "the date range ends (to 2024-03-01) before it starts (from 2024-03-02)", ""},
      {{{"sort", "signature; DROP TABLE reports"}}, "sort is one of last_seen, count and first_seen", ""},
      {{{"platform", std::string(kMaxFilterValueBytes + 1, 'x')}}, "platform is longer than 512 bytes", ""},
  };
  for (const auto& c : cases) {
    // A new string for each case, so that an accepted filter is also checked to have left no error
    // behind.
    std::string error;
    const auto filter = ParseGroupFilter(c.parameters, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(filter.has_value(), c.error.empty());
    if (filter) {
      EXPECT_EQ(filter->QueryString(), c.query);
    }
  }
  // 2024 is a leap year, so the day after February 28 is the 29th; the next line crosses the end
  // of a year.
  EXPECT_EQ(DayAfter("2024-02-28"), "2024-02-29T00:00:00.000Z");
  EXPECT_EQ(DayAfter("2023-12-31"), "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(DaysEndingOn("2024-03-01", 3), (std::vector<std::string>{"2024-02-28", "2024-02-29", "2024-03-01"}));
}

TEST(VersionOrder, NumbersCompareAsNumbersAndMarksFollowTheOrder) {
  // The order must be exactly -1, 0 or 1, not just of the right sign. "1.9" comes before "1.10"
  // because 9 is less than 10, and "1.02" equals "1.2" for the same reason, though as texts both
  // would differ. An empty version sorts before "0", and "2.0" before the longer "2.0.1".
  const struct {
    const char* a;
    const char* b;
    int order;
  } pairs[] = {{"1.9", "1.10", -1}, {"1.10.0", "1.9.9", 1}, {"2.0", "2.0", 0}, {"2.0", "2.0.1", -1},
               {"1.02", "1.2", 0},  {"1.0-beta", "1.0-alpha", 1}, {"", "0", -1}, {"10", "9a", 1}};
  for (const auto& pair : pairs) EXPECT_EQ(CompareVersions(pair.a, pair.b), pair.order) << pair.a << " " << pair.b;

  const ProductVersions all = {{"App", {"1.8", "1.9", "1.10"}}, {"Tool", {"3.0"}}};
  // The marks depend on App's newest version, 1.10, and on the one before it. A group seen only in
  // 1.10 is new. One seen in 1.8 and 1.10 but not in 1.9 has come back, so it is regressed. One in
  // both 1.9 and 1.10 is neither, and so is one that never reached 1.10.
  const struct {
    ProductVersions group;
    bool is_new;
    bool regressed;
  } groups[] = {
      {{{"App", {"1.10"}}}, true, false},
      {{{"App", {"1.9", "1.10"}}}, false, false},
      {{{"App", {"1.8", "1.10"}}}, false, true},
      {{{"App", {"1.8"}}}, false, false},
      {{{"Tool", {"3.0"}}}, false, false},  // a product of one version marks nothing
      {{{"Other", {"1.10"}}}, false, false},
  };
  for (const auto& group : groups) {
    const VersionMarks marks = MarksOf(group.group, all);
    EXPECT_EQ(marks.is_new, group.is_new);
    EXPECT_EQ(marks.regressed, group.regressed);
  }
}

// Gives each test an index on disk with the same six reports in four groups. The expected lists
// and counts in the tests below follow from this table, so a new row or a changed time means
// working them out again.
class GroupQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the name, so whatever an earlier one left is removed first.
    directory_ = std::filesystem::temp_directory_path() / ("zq_groups_" + std::to_string(getpid()));
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    bool fresh = false;
    std::string why;
    // A fatal failure in SetUp keeps the test body from running, so no test queries an index that
    // did not open.
    ASSERT_TRUE(index_.Open(directory_ / "index.sqlite3", &fresh, &why)) << why;
    // f: App 1.0 and 1.2 (gone in 1.1); g: App 1.2 only, on Windows; h: Tool.
    const struct {
      const char* id;
      const char* time;
      const char* signature;
      const char* product;
      const char* version;
      const char* platform;
    } reports[] = {
        {"f1", "2026-03-01T10:00:00.000Z", "f | main", "App", "1.0", "Linux"},
        {"f2", "2026-03-03T10:00:00.000Z", "f | main", "App", "1.2", "Linux"},
        {"f3", "2026-03-03T11:00:00.000Z", "f | main", "App", "1.2", "Linux"},
        {"x1", "2026-03-02T10:00:00.000Z", "x | main", "App", "1.1", "Linux"},
        {"g1", "2026-03-02T09:00:00.000Z", "g | Render", "App", "1.2", "Windows NT"},
        {"h1", "2026-02-01T00:00:00.000Z", "h | ' OR 1=1 --", "Tool", "3.0", "Linux"},
    };
    for (const auto& r : reports) {
      IndexedReport report;
      report.id = r.id;
      report.received_time = r.time;
      report.signature = r.signature;
      // The group comes from the signature alone, so f1, f2 and f3 form one group although their
      // versions differ.
      report.group_id = GroupId(r.signature);
      report.product = r.product;
      report.version = r.version;
      report.platform = r.platform;
      report.walk_status = "walked";
      ASSERT_TRUE(index_.Put(report, &why)) << why;
    }
  }
  // Runs before the fixture's members are destroyed, so index_ still exists when its directory is
  // removed.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Runs the parameters through the same parser as a request and gives one text per group: the
  // signature, the reports that match the filter, and all reports of the group. "f | main 2/3"
  // means that 2 of its 3 reports match.
  std::vector<std::string> Signatures(const std::multimap<std::string, std::string>& parameters) {
    std::string error;
    const auto filter = ParseGroupFilter(parameters, &error);
    EXPECT_TRUE(filter) << error;
    std::vector<std::string> signatures;
    for (const auto& group : index_.Groups(*filter, 50, 0)) {
      signatures.push_back(group.signature + " " + std::to_string(group.matched) + "/" + std::to_string(group.count));
    }
    // The count is a separate query, so each filter tried also checks that it agrees with the
    // list.
    EXPECT_EQ(static_cast<std::size_t>(index_.GroupCount(*filter)), signatures.size());
    return signatures;
  }

  std::filesystem::path directory_;
  ReportIndex index_;
};

TEST_F(GroupQueries, FiltersAndSortsMatchValuesAsTheyAre) {
  using List = std::vector<std::string>;
  // Newest activity first: f on March 3, x and g on March 2 at 10:00 and 09:00, h in February.
  EXPECT_EQ(Signatures({}), (List{"f | main 3/3", "x | main 1/1", "g | Render 1/1", "h | ' OR 1=1 -- 1/1"}));
  // Three groups tie at one report each, and they are expected in the order of their newest
  // activity.
  EXPECT_EQ(Signatures({{"sort", "count"}}), (List{"f | main 3/3", "x | main 1/1", "g | Render 1/1",
                                                   "h | ' OR 1=1 -- 1/1"}));
  // Here f drops behind x and g: its newest report is the latest of all, but its first one, of
  // March 1, is older than theirs.
  EXPECT_EQ(Signatures({{"sort", "first_seen"}}), (List{"x | main 1/1", "g | Render 1/1", "f | main 3/3",
                                                        "h | ' OR 1=1 -- 1/1"}));
  // Only f2 and f3 have this version, so f matches 2 of 3, while x, seen only in 1.1, is gone.
  EXPECT_EQ(Signatures({{"version", "1.2"}}), (List{"f | main 2/3", "g | Render 1/1"}));
  EXPECT_EQ(Signatures({{"product", "Tool"}}), (List{"h | ' OR 1=1 -- 1/1"}));
  EXPECT_EQ(Signatures({{"platform", "Windows NT"}}), (List{"g | Render 1/1"}));
  // Both ends of the range are included, so equal days select that whole day. f has reports on the
  // days before and after, but none on this one.
  EXPECT_EQ(Signatures({{"from", "2026-03-02"}, {"to", "2026-03-02"}}), (List{"x | main 1/1", "g | Render 1/1"}));
  // The values narrow together: x also holds "main" in another case, but its report is a day too
  // late, and of f only f1 is early enough.
  EXPECT_EQ(Signatures({{"q", "MAIN"}, {"to", "2026-03-01"}}), (List{"f | main 1/3"}));
  // SQL and LIKE metacharacters are text like any other.
  EXPECT_EQ(Signatures({{"q", "' OR 1=1 --"}}), (List{"h | ' OR 1=1 -- 1/1"}));
  EXPECT_EQ(Signatures({{"product", "' OR '1'='1"}}), List{});
  // As a LIKE wildcard this would match every signature, and so would the underscore below. No
  // signature holds either character, so both lists must be empty.
  EXPECT_EQ(Signatures({{"q", "%"}}), List{});
  EXPECT_EQ(Signatures({{"q", "_"}}), List{});
  // Counts reports, not groups: all but h1 belong to App. The null error is never written to,
  // because this filter is accepted.
  EXPECT_EQ(index_.ReportCount(ParseGroupFilter({{"product", "App"}}, nullptr).value()), 5);
}

TEST_F(GroupQueries, DailyCountsAndVersionMarks) {
  const std::string f = GroupId("f | main"), g = GroupId("g | Render");
  // The three days end on March 3, oldest first, so f has one report on the 1st, none on the 2nd
  // and two on the 3rd.
  const auto daily = index_.DailyCounts({f, g}, GroupFilter{}, "2026-03-03", 3);
  EXPECT_EQ(daily.at(f), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(daily.at(g), (std::vector<int>{0, 1, 0}));
  GroupFilter linux_only;
  linux_only.platform = "Linux";
  // g has reports only from Windows, yet it must still have an entry of zeros: at() throws for a
  // missing key.
  EXPECT_EQ(index_.DailyCounts({g}, linux_only, "2026-03-03", 3).at(g), (std::vector<int>{0, 0, 0}));

  // Over all groups App has 1.0, 1.1 and 1.2. f is in 1.0 and 1.2 but not in 1.1, hence regressed;
  // g is only in the newest, hence new.
  const ProductVersions all = index_.VersionsWithReports(GroupFilter{});
  const VersionMarks f_marks = MarksOf(index_.VersionsWithReports(GroupFilter{}, f), all);
  const VersionMarks g_marks = MarksOf(index_.VersionsWithReports(GroupFilter{}, g), all);
  EXPECT_TRUE(f_marks.regressed);
  EXPECT_FALSE(f_marks.is_new);
  EXPECT_TRUE(g_marks.is_new);
  EXPECT_FALSE(g_marks.regressed);
}

}  // namespace
}  // namespace zq::collector
