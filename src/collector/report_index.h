// The index of reports and their groups, kept in SQLite so that the pages
// are queries. The report files stay the truth: an index that is missing,
// damaged or of an older schema is thrown away and rebuilt from them.
#ifndef ZQ_COLLECTOR_REPORT_INDEX_H_
#define ZQ_COLLECTOR_REPORT_INDEX_H_

#include <cstdint>
#include <map>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/group_filter.h"
#include "collector/version_order.h"

struct sqlite3;

namespace zq::collector {

// Raised whenever the tables change their form; an index of another
// version is rebuilt.
inline constexpr int kIndexSchemaVersion = 2;

// What the index keeps of one report.
struct IndexedReport {
  std::string id;
  std::string received_time;
  std::string signature;
  std::string group_id;
  std::string reason;        // crash reason
  std::string title;         // what the report is: see ReportTitle (js_stack.h)
  std::string product;       // the application's name
  std::string function;      // the crashed frame's function (or module+offset)
  std::string version;       // the application's version
  std::string process_type;
  std::string platform;
  std::string walk_status;   // "walked", "failed", "unavailable", "pending"
  // The modules the report's stacks use: (debug file, debug id).
  std::vector<std::pair<std::string, std::string>> modules;
};

// One group: the reports of one signature.
struct CrashGroup {
  std::string group_id;
  std::string signature;
  std::string reason;        // of the newest report
  std::int64_t count = 0;   // every report the group had
  std::int64_t kept = 0;    // of them, those not removed by the retention
  std::int64_t matched = 0; // of them, those a GroupFilter matched (kept when none)
  std::string first_seen;
  std::string last_seen;
  std::string newest_report; // of the reports a GroupFilter matched
  std::string title;         // of the newest report
  std::vector<std::string> products;
  std::vector<std::string> versions;
  std::vector<std::string> process_types;
  std::vector<std::string> platforms;
};

// What a group keeps of its reports that the retention removed: their
// number and the oldest one's time, so that the group's count and first
// sighting stay whole.
struct RetiredGroup {
  std::string group_id;
  std::int64_t count = 0;
  std::string first_seen;
};

// One page of the groups that a GroupFilter matches, with the totals of
// all of them.
struct GroupPage {
  std::vector<CrashGroup> groups;
  long page = 1;   // the page given, within 1..pages
  long pages = 1;
  std::int64_t group_count = 0;
  std::int64_t report_count = 0;
};

class ReportIndex final {
 public:
  ReportIndex() = default;
  ~ReportIndex();
  ReportIndex(const ReportIndex&) = delete;
  ReportIndex& operator=(const ReportIndex&) = delete;

  // Opens the index at |path|, created (0600) when missing. An index that is
  // damaged or of another schema is removed and made anew. |fresh| tells
  // whether it starts empty (and so must be filled from the report files).
  // False with the reason in |why| when no index can be opened. Only one
  // process may open an index at a time (the collector holds its storage's
  // lock, see ReportStore::Open): one being made by another would be taken
  // for damaged.
  bool Open(const std::filesystem::path& path, bool* fresh, std::string* why);

  // Adds |report|, or replaces the entry of its id.
  bool Put(const IndexedReport& report, std::string* why);
  // Put for each of |reports|, in one transaction.
  bool PutAll(const std::vector<IndexedReport>& reports, std::string* why);
  // Groups, newest activity first: |limit| of them after |offset|.
  std::vector<CrashGroup> Groups(int limit, int offset);
  // The groups with reports that |filter| matches, in its order; each with
  // its figures as a whole and the number it matched.
  std::vector<CrashGroup> Groups(const GroupFilter& filter, int limit, int offset);
  // Page |page| (of |per_page| groups; clamped to the pages there are) of
  // the groups that |filter| matches, and their totals, from one pass over
  // the matching reports.
  GroupPage FilteredGroups(const GroupFilter& filter, long page, int per_page);
  std::int64_t GroupCount(const GroupFilter& filter = {});
  std::int64_t ReportCount(const GroupFilter& filter = {});
  // For each of |group_ids|: its reports that |filter| matches (its dates
  // aside) on each of the |days| days up to |last_day| (YYYY-MM-DD), oldest
  // first.
  std::map<std::string, std::vector<int>> DailyCounts(const std::vector<std::string>& group_ids,
                                                      const GroupFilter& filter, const std::string& last_day,
                                                      int days);
  // The versions with reports per product among the reports that |filter|
  // matches (its product, platform and process type), of all groups, or of
  // the group |group_id| when it is given.
  ProductVersions VersionsWithReports(const GroupFilter& filter, const std::string& group_id = {});
  std::optional<CrashGroup> Group(const std::string& group_id);
  // The reports of |group_id|, newest first.
  std::vector<IndexedReport> GroupReports(const std::string& group_id, int limit, int offset);
  std::optional<IndexedReport> Report(const std::string& id);
  // The ids of reports whose stacks use the module (debug file, debug id).
  std::vector<std::string> ReportsUsingModule(const std::string& debug_file,
                                              const std::string& debug_id);
  // The ids of the oldest reports, oldest first: at most |limit|, each
  // received before |before| when it is not empty.
  std::vector<std::string> OldestReports(const std::string& before, int limit);
  // Removes the reports |ids| from the index, adding their number and
  // oldest time to their groups' RetiredGroup. False with the reason in |why|.
  bool Retire(const std::vector<std::string>& ids, std::string* why);
  // Every group's retired figures.
  std::vector<RetiredGroup> RetiredGroups();
  // Sets the retired figures |groups| (an index made anew gets them back).
  bool PutRetiredGroups(const std::vector<RetiredGroup>& groups, std::string* why);
  // Ids of reports whose stacks are not walked yet ("pending"), and with
  // |unavailable| those that could not be walked for want of the tool.
  std::vector<std::string> ReportsToWalk(bool unavailable);

 private:
  bool Execute(const char* sql, std::string* why);
  // Put and Group with mutex_ held.
  bool PutLocked(const IndexedReport& report, std::string* why);
  // A group's figures; its newest report among those |filter| matches.
  std::optional<CrashGroup> GroupLocked(const std::string& group_id, const GroupFilter& filter = {});
  bool CreateTables(std::string* why);
  void Close();

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_REPORT_INDEX_H_
