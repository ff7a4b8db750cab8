/*
 * Keeps an SQLite index of crash reports and answers questions about reports, their groups and
 * their modules. Open must succeed first; while db_ is null the queries return empty results and
 * the writes fail. Queries and writes share the one connection db_ and hold mutex_ while they use
 * it, and the helpers ending in Locked expect it to be held already. SQL goes through Statement,
 * which binds values by position, and rows are turned into structs by position too, so column
 * lists, "?" marks and readers must change together. Writes run in a transaction that is rolled
 * back as a whole on failure.
 */
#include "collector/report_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <sstream>

#include <sqlite3.h>

namespace zq::collector {
namespace {

// Open recognises a fitting file by kIndexSchemaVersion alone, so a change here needs a new number
// there, or old files are taken as they are. The inserts into reports name no columns, so the
// order of the columns must stay that of the Bind calls in PutLocked. Rows of retired_groups stand
// for reports that Retire has deleted, so they cannot be worked out again from the reports table.
constexpr char kSchema[] = R"sql(
CREATE TABLE reports(
  id TEXT PRIMARY KEY, received_time TEXT NOT NULL, signature TEXT NOT NULL,
  group_id TEXT NOT NULL, reason TEXT NOT NULL, function TEXT NOT NULL,
  version TEXT NOT NULL, process_type TEXT NOT NULL, platform TEXT NOT NULL,
  walk_status TEXT NOT NULL, product TEXT NOT NULL, title TEXT NOT NULL);
CREATE INDEX reports_by_group ON reports(group_id, received_time);
CREATE INDEX reports_by_status ON reports(walk_status);
CREATE TABLE report_modules(report_id TEXT NOT NULL, debug_file TEXT NOT NULL,
  debug_id TEXT NOT NULL);
CREATE INDEX modules_by_report ON report_modules(report_id);
CREATE INDEX modules_by_module ON report_modules(debug_file, debug_id);
CREATE INDEX reports_by_time ON reports(received_time);
CREATE INDEX reports_by_product ON reports(product, version, group_id, received_time);
CREATE TABLE group_signatures(group_id TEXT PRIMARY KEY, signature TEXT NOT NULL);
CREATE TABLE retired_groups(group_id TEXT PRIMARY KEY, count INTEGER NOT NULL,
  first_seen TEXT NOT NULL);
)sql";

// A group's figures: the distinct values of each column, sorted, as one
// text; its newest report (among those |newest_condition| leaves, an
// " AND ..." of FilterCondition) with its reason and title.
std::string GroupColumns(const std::string& newest_condition) {
  // GroupOfRow reads these eleven columns by position. The third adds the retired reports to those
  // still stored, while the tenth counts the stored ones alone: 5 stored and 3 retired give 8 and
  // 5. IFNULL supplies a neutral value for a group that has nothing retired. char(31) separates
  // joined values and is what SplitUnit cuts at. The text ends after FROM, so the caller adds
  // WHERE and GROUP BY; the "?" marks of |newest_condition| come before any of those.
  return R"sql(
  SELECT group_id, signature,
    COUNT(*) + IFNULL((SELECT count FROM retired_groups g WHERE g.group_id = r.group_id), 0),
    MIN(MIN(received_time), IFNULL((SELECT first_seen FROM retired_groups g WHERE g.group_id = r.group_id),
                                    MIN(received_time))),
    MAX(received_time),
    (SELECT group_concat(v, char(31)) FROM (SELECT DISTINCT version AS v FROM reports r2
       WHERE r2.group_id = r.group_id AND v != '' ORDER BY v)),
    (SELECT group_concat(v, char(31)) FROM (SELECT DISTINCT process_type AS v FROM reports r2
       WHERE r2.group_id = r.group_id AND v != '' ORDER BY v)),
    (SELECT group_concat(v, char(31)) FROM (SELECT DISTINCT platform AS v FROM reports r2
       WHERE r2.group_id = r.group_id AND v != '' ORDER BY v)),
    (SELECT id || char(31) || reason || char(31) || title FROM reports r2 WHERE r2.group_id = r.group_id
       )sql" + newest_condition + R"sql( ORDER BY received_time DESC, id DESC LIMIT 1),
    COUNT(*),
    (SELECT group_concat(v, char(31)) FROM (SELECT DISTINCT product AS v FROM reports r2
       WHERE r2.group_id = r.group_id AND v != '' ORDER BY v))
  FROM reports r
)sql";
}

// A prepared statement, finalized when it goes.
class Statement final {
 public:
  // A statement that cannot be prepared stays null: Bind then does nothing, and Step and Run
  // return false. Callers can therefore chain calls without asking ok(), and a broken query looks
  // like one without rows.
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  // A copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  Statement& Bind(const std::string& text) {
    if (statement_ != nullptr) {
      // SQLite numbers parameters from 1, hence the increment before use: the calls to Bind must
      // follow the order of the "?" marks. SQLITE_TRANSIENT makes SQLite copy the text, so a
      // temporary string may be bound.
      sqlite3_bind_text(statement_, ++bound_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& Bind(int value) {
    if (statement_ != nullptr) sqlite3_bind_int(statement_, ++bound_, value);
    return *this;
  }
  Statement& Bind(std::int64_t value) {
    if (statement_ != nullptr) sqlite3_bind_int64(statement_, ++bound_, value);
    return *this;
  }
  // True while there is a row.
  bool Step() { return statement_ != nullptr && sqlite3_step(statement_) == SQLITE_ROW; }
  // Runs a statement without rows; false when it fails.
  bool Run() { return statement_ != nullptr && sqlite3_step(statement_) == SQLITE_DONE; }
  // To be called after Step returned true. NULL becomes an empty string, for instance when
  // group_concat had no values to join.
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
  // An empty value in the middle is kept, so later ones hold their positions, but an empty one at
  // the very end is not returned: an id and a reason followed by an empty title give two values.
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
  // Empty when the filter leaves no report of the group. The size checks below also cover an empty
  // title, which SplitUnit drops.
  const std::vector<std::string> newest = SplitUnit(row.Text(8));
  if (!newest.empty()) group.newest_report = newest[0];
  if (newest.size() > 1) group.reason = newest[1];
  if (newest.size() > 2) group.title = newest[2];
  group.kept = row.Integer(9);
  // A starting value for a group read without counting matches; FilteredGroups replaces it with
  // the number of reports that pass its filter.
  group.matched = group.kept;
  group.products = SplitUnit(row.Text(10));
  return group;
}

// ReportOfRow reads these columns by position. The space at the end lets a WHERE be appended
// directly.
constexpr char kReportColumns[] =
    "SELECT id, received_time, signature, group_id, reason, function, version, process_type, "
    "platform, walk_status, product, title FROM reports ";

// The condition on reports that |filter| makes, as " AND ..." with a "?"
// for each value, whose texts go to |values| in order; dates only with
// |dates|. Values are bound, never written into the statement.
std::string FilterCondition(const GroupFilter& filter, bool dates, std::vector<std::string>* values) {
  // Starts empty and grows by pieces that begin with " AND", so the result has to follow a
  // condition, if only "WHERE 1". With product "a" and version "2" it becomes " AND product = ?
  // AND version = ?" and |values| receives "a" and "2". The caller must bind them in that order,
  // at the place where the text sits among its other "?" marks.
  std::string condition;
  const auto add = [&](const std::string& value, const char* sql, const std::string& bound) {
    // An empty field does not restrict anything. Neither a "?" nor a value is added, which keeps
    // the two in step.
    if (value.empty()) return;
    condition += sql;
    values->push_back(bound);
  };
  add(filter.product, " AND product = ?", filter.product);
  add(filter.version, " AND version = ?", filter.version);
  add(filter.platform, " AND platform = ?", filter.platform);
  add(filter.process_type, " AND process_type = ?", filter.process_type);
  // Through the groups' signatures: a few thousand texts, not every report's.
  add(filter.text,
      " AND group_id IN (SELECT group_id FROM group_signatures WHERE instr(lower(signature), lower(?)) > 0)",
      filter.text);
  if (dates) {
    add(filter.from, " AND received_time >= ?", filter.from);
    // A time that begins with a day sorts after the day's own text, so the last day's reports
    // would be lost by comparing with the day itself; the bound is the following day, exclusive.
    add(filter.to, " AND received_time < ?", DayAfter(filter.to));
  }
  return condition;
}

// Leaves the modules empty, as they are in another table; Report adds them, GroupReports does not.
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
  // The side files belong to the database being removed and must not be left for a new one of the
  // same name. Files that do not exist are passed over.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix, ignored);
  }
}

}  // namespace

ReportIndex::~ReportIndex() { Close(); }

void ReportIndex::Close() {
  // sqlite3_close refuses while a statement is not finalized, so each Statement on this connection
  // must be gone before. No lock is taken here; Open calls this with mutex_ held.
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool ReportIndex::Execute(const char* sql, std::string* why) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  if (why != nullptr) *why = error != nullptr ? error : "unknown SQLite error";
  // SQLite allocated the message, so it is copied to |why| and then freed here; freeing null is
  // harmless.
  sqlite3_free(error);
  return false;
}

bool ReportIndex::CreateTables(std::string* why) {
  // The version number is set in the same transaction as the tables, so a file whose creation was
  // cut short does not carry it without them. After a failure there is no rollback, because Open
  // closes the connection and deletes the file.
  return Execute("BEGIN", why) && Execute(kSchema, why) &&
         Execute(("PRAGMA user_version = " + std::to_string(kIndexSchemaVersion)).c_str(), why) &&
         Execute("COMMIT", why);
}

bool ReportIndex::Open(const std::filesystem::path& path, bool* fresh, std::string* why) {
  std::lock_guard lock(mutex_);
  Close();
  *fresh = false;
  // The first turn may find an unusable file and remove it; the second then creates a new one. If
  // an unusable file is still there in the second turn, the loop ends and the error below is
  // reported. |fresh| tells the caller that the index starts empty and has to be filled.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Created here, exclusively and private, so that SQLite (and its journal,
    // which takes the database's mode) never makes it with the umask's mode.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // The empty file is enough: SQLite treats a file of zero length as a new database.
      close(fd);
      *fresh = true;
    } else if (errno != EEXIST) {
      *why = "cannot create the index " + path.string() + ": " + std::strerror(errno);
      return false;
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
      *why = "cannot open the index " + path.string() + ": " + sqlite3_errmsg(db_);
      // SQLite usually hands out a connection even when opening fails. The message is read from it
      // first, then it is released.
      Close();
      return false;
    }
    // Waits up to five seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // The result is not needed, since the index also works in another journal mode. With WAL,
    // NORMAL may lose the latest commits in a power failure but keeps the database consistent.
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
      // The version is tested first, so a file of another schema is given up without the check,
      // which reads through the database. quick_check answers with the single row "ok" when it
      // finds no damage.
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

// One transaction for the whole list: either all reports are stored or none, and a long list costs
// one commit. Without an open database it returns false and leaves |why| untouched.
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
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
  Execute("ROLLBACK", nullptr);
  return false;
}

// Expects mutex_ held and a transaction begun by the caller, since a failure half way leaves rows
// that the rollback must take back. Putting an id again replaces its report. The group's signature
// becomes that of the report put last.
bool ReportIndex::PutLocked(const IndexedReport& report, std::string* why) {
  bool stored = Statement(db_, "INSERT OR REPLACE INTO reports VALUES (?,?,?,?,?,?,?,?,?,?,?,?)")
                    .Bind(report.id).Bind(report.received_time).Bind(report.signature)
                    .Bind(report.group_id).Bind(report.reason).Bind(report.function)
                    .Bind(report.version).Bind(report.process_type).Bind(report.platform)
                    .Bind(report.walk_status).Bind(report.product).Bind(report.title).Run();
  stored = stored && Statement(db_, "INSERT OR REPLACE INTO group_signatures VALUES (?,?)")
                         .Bind(report.group_id).Bind(report.signature).Run();
  // report_modules has no unique key, so without this a report put twice would list its modules
  // twice.
  stored = stored && Statement(db_, "DELETE FROM report_modules WHERE report_id = ?").Bind(report.id).Run();
  for (const auto& [file, id] : report.modules) {
    if (!stored) break;
    stored = Statement(db_, "INSERT INTO report_modules VALUES (?,?,?)").Bind(report.id).Bind(file).Bind(id).Run();
  }
  if (!stored && why != nullptr) *why = sqlite3_errmsg(db_);
  return stored;
}

std::vector<CrashGroup> ReportIndex::Groups(int limit, int offset) { return Groups(GroupFilter(), limit, offset); }

std::vector<CrashGroup> ReportIndex::Groups(const GroupFilter& filter, int limit, int offset) {
  if (limit <= 0) return {};
  // Turns the offset into a page number counted from 1: offset 40 with limit 20 is page 3.
  return FilteredGroups(filter, offset / limit + 1, limit).groups;
}

// Works in two steps. A light query gives count, first and last time for each matching group,
// which is enough for the totals and the order; the costly figures of GroupLocked are then read
// just for the groups on the requested page.
GroupPage ReportIndex::FilteredGroups(const GroupFilter& filter, long page, int per_page) {
  std::lock_guard lock(mutex_);
  GroupPage result;
  if (db_ == nullptr || per_page <= 0) return result;
  // Every matching group's figures in one pass, ordered here: a few thousand
  // rows, where three passes (page, group count, report count) would each
  // read every matching report.
  struct Totals {
    std::string group_id;
    std::int64_t count;
    std::string first;
    std::string last;
  };
  std::vector<Totals> totals;
  {
    std::vector<std::string> values;
    // "WHERE 1" is true for each row and gives the condition's leading " AND" something to follow,
    // also when the condition is empty.
    Statement rows(db_, "SELECT group_id, COUNT(*), MIN(received_time), MAX(received_time) FROM reports WHERE 1" +
                            FilterCondition(filter, true, &values) + " GROUP BY group_id");
    for (const auto& value : values) rows.Bind(value);
    while (rows.Step()) totals.push_back({rows.Text(0), rows.Integer(1), rows.Text(2), rows.Text(3)});
  }
  result.group_count = static_cast<std::int64_t>(totals.size());
  for (const Totals& group : totals) result.report_count += group.count;
  // Rounds up: 41 groups at 20 per page give (41 + 19) / 20 = 3. No groups still give one page, so
  // the clamp below has a valid range and turns page 9 into 3 and page 0 into 1.
  result.pages = std::max<long>(1, static_cast<long>((totals.size() + per_page - 1) / per_page));
  result.page = std::clamp<long>(page, 1, result.pages);
  // Larger counts and later times come first. The group id settles what is still equal, so the
  // order is complete and a group does not wander between pages when the same data is asked for
  // again.
  const auto before = [&](const Totals& a, const Totals& b) {
    switch (filter.sort) {
      case GroupSort::kCount:
        if (a.count != b.count) return a.count > b.count;
        if (a.last != b.last) return a.last > b.last;
        break;
      case GroupSort::kFirstSeen:
        if (a.first != b.first) return a.first > b.first;
        break;
      case GroupSort::kLastSeen:
        if (a.last != b.last) return a.last > b.last;
        break;
    }
    return a.group_id < b.group_id;
  };
  // Page 3 at 20 per page starts at 40; with 41 groups end is 41, so the page holds one group.
  const std::size_t offset = static_cast<std::size_t>((result.page - 1) * per_page);
  const std::size_t end = std::min(totals.size(), offset + static_cast<std::size_t>(per_page));
  if (offset < end) {
    // Sorts just the groups up to the page's end; those behind it are not read and stay in no
    // particular order.
    std::partial_sort(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(end), totals.end(), before);
  }
  for (std::size_t i = offset; i < end; ++i) {
    if (auto group = GroupLocked(totals[i].group_id, filter)) {
      // The group's other counts ignore the filter, so the number that passed it is carried over
      // from the totals.
      group->matched = totals[i].count;
      result.groups.push_back(std::move(*group));
    }
  }
  return result;
}

std::optional<CrashGroup> ReportIndex::Group(const std::string& group_id) {
  std::lock_guard lock(mutex_);
  return GroupLocked(group_id);
}

std::optional<CrashGroup> ReportIndex::GroupLocked(const std::string& group_id, const GroupFilter& filter) {
  if (db_ == nullptr) return std::nullopt;
  std::vector<std::string> values;
  // The filter narrows the choice of the newest report, not the counts or the lists of versions.
  // Its "?" marks are inside the selected columns and so come before the group's, which is why the
  // id is bound last. Thanks to GROUP BY an unknown group gives no row; without it the aggregates
  // would return one with a count of 0. A group whose reports are all retired is likewise not
  // found.
  Statement row(db_, GroupColumns(FilterCondition(filter, true, &values)) + " WHERE group_id = ? GROUP BY group_id");
  for (const auto& value : values) row.Bind(value);
  row.Bind(group_id);
  if (!row.Step()) return std::nullopt;
  return GroupOfRow(row);
}

std::int64_t ReportIndex::GroupCount(const GroupFilter& filter) {
  // The totals cover all matching groups whatever the page, so the smallest page is asked for.
  return FilteredGroups(filter, 1, 1).group_count;
}

std::int64_t ReportIndex::ReportCount(const GroupFilter& filter) {
  // FilteredGroups locks mutex_ itself, so it is called before the lock is taken here. Without a
  // narrowing filter a plain count saves the grouping.
  if (filter.narrows()) return FilteredGroups(filter, 1, 1).report_count;
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement row(db_, "SELECT COUNT(*) FROM reports");
  return row.Step() ? row.Integer(0) : 0;
}

std::map<std::string, std::vector<int>> ReportIndex::DailyCounts(const std::vector<std::string>& group_ids,
                                                                 const GroupFilter& filter,
                                                                 const std::string& last_day, int days) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::vector<int>> counts;
  if (db_ == nullptr || days <= 0) return counts;
  // The names must be in ascending order for the binary search below, and written like the first
  // ten characters of received_time.
  const std::vector<std::string> day_names = DaysEndingOn(last_day, days);
  if (day_names.empty()) return counts;
  std::vector<std::string> values;
  // The filter's own dates are left out: the period is set by |last_day| and |days|.
  const std::string condition = FilterCondition(filter, false, &values);
  for (const auto& id : group_ids) {
    std::vector<int>& daily = counts[id];
    // Each requested group gets its full row of zeros, so one without reports still appears in the
    // result.
    daily.assign(static_cast<std::size_t>(days), 0);
    Statement rows(db_, "SELECT substr(received_time, 1, 10), COUNT(*) FROM reports WHERE group_id = ? "
                        "AND received_time >= ? AND received_time < ?" + condition + " GROUP BY 1");
    // The group and the two ends of the period come before the filter's marks in the text, so they
    // are bound first.
    rows.Bind(id).Bind(day_names.front()).Bind(DayAfter(day_names.back()));
    for (const auto& value : values) rows.Bind(value);
    while (rows.Step()) {
      // Days without reports give no row and keep their 0. The position of the day's name is its
      // place in the result: a count for the third day goes to daily[2].
      const auto day = std::lower_bound(day_names.begin(), day_names.end(), rows.Text(0));
      if (day != day_names.end() && *day == rows.Text(0)) {
        daily[static_cast<std::size_t>(day - day_names.begin())] = static_cast<int>(rows.Integer(1));
      }
    }
  }
  return counts;
}

ProductVersions ReportIndex::VersionsWithReports(const GroupFilter& filter, const std::string& group_id) {
  std::lock_guard lock(mutex_);
  ProductVersions versions;
  if (db_ == nullptr) return versions;
  // Copies just the product, platform and process type; the filter's version, text and dates have
  // no effect on the answer.
  GroupFilter scope;
  scope.product = filter.product;
  scope.platform = filter.platform;
  scope.process_type = filter.process_type;
  std::vector<std::string> values;
  const std::string condition = FilterCondition(scope, false, &values);
  // A group's reports through the group's index: through the product's, a
  // group's question would read every report of the product.
  Statement rows(db_, std::string("SELECT DISTINCT product, version FROM reports") +
                          (group_id.empty() ? "" : " INDEXED BY reports_by_group") + " WHERE version != ''" +
                          condition + (group_id.empty() ? "" : " AND group_id = ?"));
  // The filter's values come first and the group last, as in the text above. INDEXED BY is a
  // demand, not a hint: if reports_by_group were renamed or dropped, the statement could not be
  // prepared and a group's answer would be empty.
  for (const auto& value : values) rows.Bind(value);
  if (!group_id.empty()) rows.Bind(group_id);
  while (rows.Step()) versions[rows.Text(0)].insert(rows.Text(1));
  return versions;
}

std::vector<IndexedReport> ReportIndex::GroupReports(const std::string& group_id, int limit, int offset) {
  std::lock_guard lock(mutex_);
  std::vector<IndexedReport> reports;
  if (db_ == nullptr) return reports;
  // The id decides between equal times, so pages do not overlap or skip while the data stays the
  // same. It is the order in which GroupColumns picks the newest report.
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
  // Asked for after the report has been found, so an unknown id costs one query.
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
  // DISTINCT because a report may list the same module more than once.
  Statement rows(db_, "SELECT DISTINCT report_id FROM report_modules WHERE debug_file = ? AND debug_id = ?");
  rows.Bind(debug_file).Bind(debug_id);
  while (rows.Step()) ids.push_back(rows.Text(0));
  return ids;
}

std::vector<std::string> ReportIndex::OldestReports(const std::string& before, int limit) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  if (db_ == nullptr) return ids;
  // |before| is exclusive, and when it is empty there is no time bound and no "?" for it, so the
  // limit is then the first value bound.
  Statement rows(db_, before.empty() ? "SELECT id FROM reports ORDER BY received_time, id LIMIT ?"
                                     : "SELECT id FROM reports WHERE received_time < ? "
                                       "ORDER BY received_time, id LIMIT ?");
  if (!before.empty()) rows.Bind(before);
  rows.Bind(limit);
  while (rows.Step()) ids.push_back(rows.Text(0));
  return ids;
}

bool ReportIndex::Retire(const std::vector<std::string>& ids, std::string* why) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr || !Execute("BEGIN", why)) return false;
  bool done = true;
  for (const auto& id : ids) {
    // The order matters: the insert reads group and time from the report's row, which the last
    // statement deletes. In a group with 5 stored and 3 retired reports, retiring one gives 4 and
    // 4, so the total stays 8. An unknown or repeated id finds no row, is not counted and is no
    // failure. After a failure |done| keeps the remaining ids from being touched.
    done = done &&
           Statement(db_, "INSERT INTO retired_groups(group_id, count, first_seen) "
                          "SELECT group_id, 1, received_time FROM reports WHERE id = ? "
                          "ON CONFLICT(group_id) DO UPDATE SET count = count + 1, "
                          "first_seen = MIN(first_seen, excluded.first_seen)")
               .Bind(id).Run() &&
           Statement(db_, "DELETE FROM report_modules WHERE report_id = ?").Bind(id).Run() &&
           Statement(db_, "DELETE FROM reports WHERE id = ?").Bind(id).Run();
  }
  if (done && Execute("COMMIT", why)) return true;
  // Read before the ROLLBACK, which would replace the message. When COMMIT itself failed, Execute
  // has already set |why|.
  if (!done && why != nullptr) *why = sqlite3_errmsg(db_);
  Execute("ROLLBACK", nullptr);
  return false;
}

std::vector<RetiredGroup> ReportIndex::RetiredGroups() {
  std::lock_guard lock(mutex_);
  std::vector<RetiredGroup> groups;
  if (db_ == nullptr) return groups;
  Statement rows(db_, "SELECT group_id, count, first_seen FROM retired_groups ORDER BY group_id");
  while (rows.Step()) groups.push_back({rows.Text(0), rows.Integer(1), rows.Text(2)});
  return groups;
}

bool ReportIndex::PutRetiredGroups(const std::vector<RetiredGroup>& groups, std::string* why) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr || !Execute("BEGIN", why)) return false;
  bool done = true;
  for (const auto& group : groups) {
    // Replaces a group's figures instead of adding to them, so putting the result of RetiredGroups
    // back, even twice, restores the same numbers. Retire, in contrast, counts upwards.
    done = done && Statement(db_, "INSERT OR REPLACE INTO retired_groups VALUES (?,?,?)")
                       .Bind(group.group_id).Bind(group.count).Bind(group.first_seen).Run();
  }
  if (done && Execute("COMMIT", why)) return true;
  if (!done && why != nullptr) *why = sqlite3_errmsg(db_);
  Execute("ROLLBACK", nullptr);
  return false;
}

std::vector<std::string> ReportIndex::ReportsToWalk(bool unavailable) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  if (db_ == nullptr) return ids;
  // Oldest first. With |unavailable| the reports of that status are listed along with the pending
  // ones, in one common order by time.
  Statement rows(db_, std::string("SELECT id FROM reports WHERE walk_status = 'pending'") +
                          (unavailable ? " OR walk_status = 'unavailable'" : "") + " ORDER BY received_time");
  while (rows.Step()) ids.push_back(rows.Text(0));
  return ids;
}

}  // namespace zq::collector
