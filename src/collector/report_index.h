// The index of reports and their groups, kept in SQLite so that the pages
// are queries. The report files stay the truth: an index that is missing,
// damaged or of an older schema is thrown away and rebuilt from them.
#ifndef ZQ_COLLECTOR_REPORT_INDEX_H_
#define ZQ_COLLECTOR_REPORT_INDEX_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  std::int64_t count = 0;
  std::string first_seen;
  std::string last_seen;
  std::string newest_report;
  std::string title;         // of the newest report
  std::vector<std::string> products;
  std::vector<std::string> versions;
  std::vector<std::string> process_types;
  std::vector<std::string> platforms;
};

// Which reports the list of groups counts: those of |product| and |version|
// (compared whole; empty: any).
struct GroupFilter {
  std::string product;
  std::string version;
  bool empty() const { return product.empty() && version.empty(); }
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
  // Groups, newest activity first: |limit| of them after |offset|; with a
  // |filter|, only groups with a report of that product and version, and
  // their figures of those reports alone.
  std::vector<CrashGroup> Groups(int limit, int offset, const GroupFilter& filter = {});
  std::int64_t GroupCount(const GroupFilter& filter = {});
  std::int64_t ReportCount(const GroupFilter& filter = {});
  std::optional<CrashGroup> Group(const std::string& group_id);
  // The reports of |group_id|, newest first.
  std::vector<IndexedReport> GroupReports(const std::string& group_id, int limit, int offset);
  std::optional<IndexedReport> Report(const std::string& id);
  // The ids of reports whose stacks use the module (debug file, debug id).
  std::vector<std::string> ReportsUsingModule(const std::string& debug_file,
                                              const std::string& debug_id);
  // Ids of reports whose stacks are not walked yet ("pending"), and with
  // |unavailable| those that could not be walked for want of the tool.
  std::vector<std::string> ReportsToWalk(bool unavailable);

 private:
  bool Execute(const char* sql, std::string* why);
  // Put and Group with mutex_ held.
  bool PutLocked(const IndexedReport& report, std::string* why);
  std::optional<CrashGroup> GroupLocked(const std::string& group_id, const GroupFilter& filter = {});
  bool CreateTables(std::string* why);
  void Close();

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_REPORT_INDEX_H_
