#include "collector/report_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <sqlite3.h>

namespace zq::collector {
namespace {

constexpr char kSchema[] = R"sql(
CREATE TABLE reports(
  id TEXT PRIMARY KEY, received_time TEXT NOT NULL, signature TEXT NOT NULL,
  group_id TEXT NOT NULL, reason TEXT NOT NULL, function TEXT NOT NULL,
  version TEXT NOT NULL, process_type TEXT NOT NULL, platform TEXT NOT NULL,
  walk_status TEXT NOT NULL, product TEXT NOT NULL, title TEXT NOT NULL);
CREATE INDEX reports_by_group ON reports(group_id, received_time);
CREATE INDEX reports_by_product ON reports(product, version);
CREATE INDEX reports_by_status ON reports(walk_status);
CREATE TABLE report_modules(report_id TEXT NOT NULL, debug_file TEXT NOT NULL,
  debug_id TEXT NOT NULL);
CREATE INDEX modules_by_report ON report_modules(report_id);
CREATE INDEX modules_by_module ON report_modules(debug_file, debug_id);
)sql";

// Which reports count under a GroupFilter, for the reports of alias |r|:
// parameter 1 is the product, 2 the version (empty: any).
std::string FilterOf(const char* r) {
  return std::string("(?1 = '' OR ") + r + ".product = ?1) AND (?2 = '' OR " + r + ".version = ?2)";
}

// The distinct values of a group's column among its filtered reports,
// sorted, as one text.
std::string DistinctOf(const char* column) {
  return std::string("(SELECT group_concat(v, char(31)) FROM (SELECT DISTINCT ") + column +
         " AS v FROM reports r2 WHERE r2.group_id = r.group_id AND " + FilterOf("r2") +
         " AND v != '' ORDER BY v))";
}

// A group's figures over its filtered reports; parameters 1 and 2 as
// FilterOf, then |where|'s own.
std::string GroupColumns(const std::string& where) {
  return "SELECT group_id, signature, COUNT(*), MIN(received_time), MAX(received_time), " + DistinctOf("version") +
         ", " + DistinctOf("process_type") + ", " + DistinctOf("platform") +
         ", (SELECT id || char(31) || reason || char(31) || title FROM reports r2 WHERE r2.group_id = r.group_id AND " +
         FilterOf("r2") + " ORDER BY received_time DESC, id DESC LIMIT 1), " + DistinctOf("product") +
         " FROM reports r WHERE " + FilterOf("r") + " AND " + where;
}

// A prepared statement, finalized when it goes.
class Statement final {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  Statement& Bind(const std::string& text) {
    if (statement_ != nullptr) {
      sqlite3_bind_text(statement_, ++bound_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& Bind(int value) {
    if (statement_ != nullptr) sqlite3_bind_int(statement_, ++bound_, value);
    return *this;
  }
  // True while there is a row.
  bool Step() { return statement_ != nullptr && sqlite3_step(statement_) == SQLITE_ROW; }
  // Runs a statement without rows; false when it fails.
  bool Run() { return statement_ != nullptr && sqlite3_step(statement_) == SQLITE_DONE; }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  std::int64_t Integer(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int bound_ = 0;
};

std::vector<std::string> SplitUnit(const std::string& text) {
  std::vector<std::string> values;
  if (text.empty()) return values;
  std::stringstream stream(text);
  for (std::string value; std::getline(stream, value, '\x1f');) values.push_back(value);
  return values;
}

CrashGroup GroupOfRow(const Statement& row) {
  CrashGroup group;
  group.group_id = row.Text(0);
  group.signature = row.Text(1);
  group.count = row.Integer(2);
  group.first_seen = row.Text(3);
  group.last_seen = row.Text(4);
  group.versions = SplitUnit(row.Text(5));
  group.process_types = SplitUnit(row.Text(6));
  group.platforms = SplitUnit(row.Text(7));
  const std::vector<std::string> newest = SplitUnit(row.Text(8));
  if (!newest.empty()) group.newest_report = newest[0];
  if (newest.size() > 1) group.reason = newest[1];
  if (newest.size() > 2) group.title = newest[2];
  group.products = SplitUnit(row.Text(9));
  return group;
}

constexpr char kReportColumns[] =
    "SELECT id, received_time, signature, group_id, reason, function, version, process_type, "
    "platform, walk_status, product, title FROM reports ";

IndexedReport ReportOfRow(const Statement& row) {
  IndexedReport report;
  report.id = row.Text(0);
  report.received_time = row.Text(1);
  report.signature = row.Text(2);
  report.group_id = row.Text(3);
  report.reason = row.Text(4);
  report.function = row.Text(5);
  report.version = row.Text(6);
  report.process_type = row.Text(7);
  report.platform = row.Text(8);
  report.walk_status = row.Text(9);
  report.product = row.Text(10);
  report.title = row.Text(11);
  return report;
}

void RemoveIndexFiles(const std::filesystem::path& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix, ignored);
  }
}

}  // namespace

ReportIndex::~ReportIndex() { Close(); }

void ReportIndex::Close() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool ReportIndex::Execute(const char* sql, std::string* why) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  if (why != nullptr) *why = error != nullptr ? error : "unknown SQLite error";
  sqlite3_free(error);
  return false;
}

bool ReportIndex::CreateTables(std::string* why) {
  return Execute("BEGIN", why) && Execute(kSchema, why) &&
         Execute(("PRAGMA user_version = " + std::to_string(kIndexSchemaVersion)).c_str(), why) &&
         Execute("COMMIT", why);
}

bool ReportIndex::Open(const std::filesystem::path& path, bool* fresh, std::string* why) {
  std::lock_guard lock(mutex_);
  Close();
  *fresh = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Created here, exclusively and private, so that SQLite (and its journal,
    // which takes the database's mode) never makes it with the umask's mode.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      close(fd);
      *fresh = true;
    } else if (errno != EEXIST) {
      *why = "cannot create the index " + path.string() + ": " + std::strerror(errno);
      return false;
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
      *why = "cannot open the index " + path.string() + ": " + sqlite3_errmsg(db_);
      Close();
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    Execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr);
    if (*fresh) {
      if (CreateTables(why)) return true;
      Close();
      RemoveIndexFiles(path);
      return false;
    }
    bool current = false;
    {  // finalized before the database may be closed below
      Statement version(db_, "PRAGMA user_version");
      Statement check(db_, "PRAGMA quick_check");
      current = version.Step() && version.Integer(0) == kIndexSchemaVersion && check.Step() &&
                check.Text(0) == "ok";
    }
    if (current) return true;
    Close();
    RemoveIndexFiles(path);  // damaged or of another schema: made anew
  }
  *why = "cannot make the index " + path.string() + " anew";
  return false;
}

bool ReportIndex::Put(const IndexedReport& report, std::string* why) {
  return PutAll({report}, why);
}

bool ReportIndex::PutAll(const std::vector<IndexedReport>& reports, std::string* why) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return false;
  if (!Execute("BEGIN", why)) return false;
  for (const auto& report : reports) {
    if (!PutLocked(report, why)) {
      Execute("ROLLBACK", nullptr);
      return false;
    }
  }
  if (Execute("COMMIT", why)) return true;
  Execute("ROLLBACK", nullptr);
  return false;
}

bool ReportIndex::PutLocked(const IndexedReport& report, std::string* why) {
  bool stored = Statement(db_, "INSERT OR REPLACE INTO reports VALUES (?,?,?,?,?,?,?,?,?,?,?,?)")
                    .Bind(report.id).Bind(report.received_time).Bind(report.signature)
                    .Bind(report.group_id).Bind(report.reason).Bind(report.function)
                    .Bind(report.version).Bind(report.process_type).Bind(report.platform)
                    .Bind(report.walk_status).Bind(report.product).Bind(report.title).Run();
  stored = stored && Statement(db_, "DELETE FROM report_modules WHERE report_id = ?").Bind(report.id).Run();
  for (const auto& [file, id] : report.modules) {
    if (!stored) break;
    stored = Statement(db_, "INSERT INTO report_modules VALUES (?,?,?)").Bind(report.id).Bind(file).Bind(id).Run();
  }
  if (!stored && why != nullptr) *why = sqlite3_errmsg(db_);
  return stored;
}

std::vector<CrashGroup> ReportIndex::Groups(int limit, int offset, const GroupFilter& filter) {
  std::lock_guard lock(mutex_);
  std::vector<CrashGroup> groups;
  if (db_ == nullptr) return groups;
  // The page's groups first, then each one's figures: the figures of the
  // groups on other pages are never computed.
  std::vector<std::string> ids;
  {
    Statement page(db_, "SELECT group_id FROM reports r WHERE " + FilterOf("r") +
                            " GROUP BY group_id ORDER BY MAX(received_time) DESC, group_id LIMIT ? OFFSET ?");
    page.Bind(filter.product).Bind(filter.version).Bind(limit).Bind(offset);
    while (page.Step()) ids.push_back(page.Text(0));
  }
  for (const auto& id : ids) {
    if (auto group = GroupLocked(id, filter)) groups.push_back(std::move(*group));
  }
  return groups;
}

std::optional<CrashGroup> ReportIndex::Group(const std::string& group_id) {
  std::lock_guard lock(mutex_);
  return GroupLocked(group_id);
}

std::optional<CrashGroup> ReportIndex::GroupLocked(const std::string& group_id, const GroupFilter& filter) {
  if (db_ == nullptr) return std::nullopt;
  Statement row(db_, GroupColumns("group_id = ? GROUP BY group_id"));
  row.Bind(filter.product).Bind(filter.version).Bind(group_id);
  if (!row.Step()) return std::nullopt;
  return GroupOfRow(row);
}

std::int64_t ReportIndex::GroupCount(const GroupFilter& filter) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement row(db_, "SELECT COUNT(DISTINCT group_id) FROM reports r WHERE " + FilterOf("r"));
  row.Bind(filter.product).Bind(filter.version);
  return row.Step() ? row.Integer(0) : 0;
}

std::int64_t ReportIndex::ReportCount(const GroupFilter& filter) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement row(db_, "SELECT COUNT(*) FROM reports r WHERE " + FilterOf("r"));
  row.Bind(filter.product).Bind(filter.version);
  return row.Step() ? row.Integer(0) : 0;
}

std::vector<IndexedReport> ReportIndex::GroupReports(const std::string& group_id, int limit, int offset) {
  std::lock_guard lock(mutex_);
  std::vector<IndexedReport> reports;
  if (db_ == nullptr) return reports;
  Statement rows(db_, std::string(kReportColumns) +
                          "WHERE group_id = ? ORDER BY received_time DESC, id DESC LIMIT ? OFFSET ?");
  rows.Bind(group_id).Bind(limit).Bind(offset);
  while (rows.Step()) reports.push_back(ReportOfRow(rows));
  return reports;
}

std::optional<IndexedReport> ReportIndex::Report(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return std::nullopt;
  Statement row(db_, std::string(kReportColumns) + "WHERE id = ?");
  row.Bind(id);
  if (!row.Step()) return std::nullopt;
  IndexedReport report = ReportOfRow(row);
  Statement modules(db_, "SELECT debug_file, debug_id FROM report_modules WHERE report_id = ?");
  modules.Bind(id);
  while (modules.Step()) report.modules.emplace_back(modules.Text(0), modules.Text(1));
  return report;
}

std::vector<std::string> ReportIndex::ReportsUsingModule(const std::string& debug_file,
                                                         const std::string& debug_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  if (db_ == nullptr) return ids;
  Statement rows(db_, "SELECT DISTINCT report_id FROM report_modules WHERE debug_file = ? AND debug_id = ?");
  rows.Bind(debug_file).Bind(debug_id);
  while (rows.Step()) ids.push_back(rows.Text(0));
  return ids;
}

std::vector<std::string> ReportIndex::ReportsToWalk(bool unavailable) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  if (db_ == nullptr) return ids;
  Statement rows(db_, std::string("SELECT id FROM reports WHERE walk_status = 'pending'") +
                          (unavailable ? " OR walk_status = 'unavailable'" : "") + " ORDER BY received_time");
  while (rows.Step()) ids.push_back(rows.Text(0));
  return ids;
}

}  // namespace zq::collector
