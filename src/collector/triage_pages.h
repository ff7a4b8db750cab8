// The collector's pages for people and their JSON twins for tools:
//   the list of crash groups, newest activity first, one line each;
//   one group's reports;
//   one report: reason, address, the crashed system and processor, the
//   crashed thread's stack as a table, the other threads folded, the
//   modules with whether their symbols are held, the annotations sorted.
// Every value shown is escaped and cut (see ShownText); a page's size is
// bounded whatever its report holds (see stacks_section.h).
#ifndef ZQ_COLLECTOR_TRIAGE_PAGES_H_
#define ZQ_COLLECTOR_TRIAGE_PAGES_H_

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/report_index.h"
#include "collector/group_filter.h"
#include "collector/version_order.h"
#include "collector/stacks_section.h"

namespace zq::collector {

// Lines per page of the lists.
inline constexpr int kGroupsPerPage = 50;
inline constexpr int kReportsPerPage = 50;
// Bytes of one annotation value a report's page shows (its record has it
// whole), and of the HTML of its annotations and of its query each.
inline constexpr std::size_t kMaxShownValueBytes = 4096;
inline constexpr std::size_t kMaxFieldsHtmlBytes = 256u << 10;
// Bytes of a report's JavaScript stack its page shows.
inline constexpr std::size_t kMaxShownJsStackBytes = 16u << 10;

// One page of the list of groups.
struct GroupListView {
  std::vector<CrashGroup> groups;
  long page = 1;
  long pages = 1;
  long long group_count = 0;
  long long report_count = 0;
  std::string walk_note;  // why stacks are not walked; empty when they are
  std::string retention;  // how long and how much is kept (RetentionPolicy::Describe)
  GroupFilter filter;     // what the list shows, in what order
  std::string last_day;   // the trends' last day (today, UTC)
  std::map<std::string, std::vector<int>> daily;  // per group id, kTrendDays counts
  std::map<std::string, VersionMarks> marks;      // per group id
};

// One page of a group's reports.
struct GroupView {
  CrashGroup group;
  std::vector<IndexedReport> reports;
  long page = 1;
  long pages = 1;
};

// A report: its index entry, its record and its stored stacks file (see
// stack_walk.h; null when not walked yet), read as the page is made.
struct ReportView {
  IndexedReport entry;
  nlohmann::json record;
  std::istream* stacks = nullptr;
  SymbolsHeld symbols_held;  // null: whether symbols are held is not told
  int attachments_file = -1;  // the report's attachments file; -1: none shown
};

nlohmann::json GroupJson(const CrashGroup& group);
nlohmann::json ReportEntryJson(const IndexedReport& report);

std::string RenderGroupList(const GroupListView& view);
nlohmann::json GroupListJson(const GroupListView& view);
std::string RenderGroup(const GroupView& view);
nlohmann::json GroupViewJson(const GroupView& view);
std::string RenderReport(const ReportView& view);

// The number of pages of |count| items, |per_page| each (at least 1).
long PageCount(long long count, int per_page);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_TRIAGE_PAGES_H_
