/*
 * Converts the group list's filter between URL parameters and a GroupFilter, and does the day
 * arithmetic that goes with it. ParseGroupFilter copies the values, then checks the days, their
 * order and the sort, and stops at the first thing wrong. QueryString goes the other way, for
 * links. Days stay texts in the filter and become calendar dates only inside the helpers, through
 * ParseDay and DayText.
 */
#include "collector/group_filter.h"

#include <chrono>
#include <cstdio>

namespace zq::collector {
namespace {

// |text| as YYYY-MM-DD of a real day.
std::optional<std::chrono::year_month_day> ParseDay(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0;
  char tail = 0;
  // The trailing %c makes the count 4 when anything follows the day. "2024-01-1x" has the right
  // length and dashes but is refused this way.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &year, &month, &day, &tail) != 3) {
    return std::nullopt;
  }
  // The pattern admits days that no month has; ok() refuses those, such as 2023-02-29.
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string Escaped(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // The byte is unsigned so that one above 0x7F gives isalnum a valid argument and the digit table
  // an index from 0 to 15. A space, 0x20, becomes "%20".
  for (const unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

}  // namespace

// The sort is not counted, as it orders the groups without leaving reports out.
bool GroupFilter::narrows() const {
  return !product.empty() || !version.empty() || !platform.empty() || !process_type.empty() || !from.empty() ||
         !to.empty() || !text.empty();
}

std::string GroupFilter::QueryString() const {
  std::string query;
  const auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!query.empty()) query += '&';
    query += std::string(name) + "=" + Escaped(value);
  };
  add("product", product);
  add("version", version);
  add("platform", platform);
  add("process_type", process_type);
  add("from", from);
  add("to", to);
  add("q", text);
  // The default order gives an empty value, which add leaves out, so a default filter has an empty
  // query string.
  add("sort", sort == GroupSort::kCount ? "count" : sort == GroupSort::kFirstSeen ? "first_seen" : "");
  return query;
}

// Writes to error only when it refuses, so an accepted filter leaves it untouched.
std::optional<GroupFilter> ParseGroupFilter(const std::multimap<std::string, std::string>& parameters,
                                            std::string* error) {
  GroupFilter filter;
  const struct {
    const char* name;
    std::string* value;
  } fields[] = {{"product", &filter.product}, {"version", &filter.version}, {"platform", &filter.platform},
                {"process_type", &filter.process_type}, {"from", &filter.from}, {"to", &filter.to},
                {"q", &filter.text}};
  for (const auto& field : fields) {
    // When a parameter is repeated, one of its values is used and the others are not looked at.
    const auto found = parameters.find(field.name);
    if (found == parameters.end()) continue;
    if (found->second.size() > kMaxFilterValueBytes) {
      *error = std::string(field.name) + " is longer than " + std::to_string(kMaxFilterValueBytes) + " bytes";
      return std::nullopt;
    }
    *field.value = found->second;
  }
  // An empty day passes, since it means no bound on that side, just as a missing parameter does.
  for (const std::string* day : {&filter.from, &filter.to}) {
    if (!day->empty() && !ParseDay(*day)) {
      *error = std::string(day == &filter.from ? "from" : "to") + " is not a date (YYYY-MM-DD)";
      return std::nullopt;
    }
  }
  // Year, month and day stand in that order at fixed width, so comparing the texts compares the
  // days. Equal days pass and select a single day.
  if (!filter.from.empty() && !filter.to.empty() && filter.to < filter.from) {
    *error = "the date range ends (to " + filter.to + ") before it starts (from " + filter.from + ")";
    return std::nullopt;
  }
  if (const auto sort = parameters.find("sort"); sort != parameters.end()) {
    if (sort->second == "count") {
      filter.sort = GroupSort::kCount;
    } else if (sort->second == "first_seen") {
      filter.sort = GroupSort::kFirstSeen;
    } else if (sort->second != "last_seen" && !sort->second.empty()) {
      *error = "sort is one of last_seen, count and first_seen";
      return std::nullopt;
    }
  }
  return filter;
}

namespace {

std::string DayText(std::chrono::year_month_day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

}  // namespace

// Counts back in whole days, so month ends and leap years come out right: 3 days ending on
// 2024-03-01 start at 2024-02-28. Zero or fewer days give an empty list.
std::vector<std::string> DaysEndingOn(const std::string& last_day, int days) {
  std::vector<std::string> names;
  const auto last = ParseDay(last_day);
  if (!last) return names;
  for (int i = days - 1; i >= 0; --i) {
    names.push_back(DayText(std::chrono::year_month_day{std::chrono::sys_days(*last) - std::chrono::days(i)}));
  }
  return names;
}

// Gives an exclusive upper bound: times of the day itself, up to its last millisecond, sort before
// it as text. A text that is no date comes back unchanged.
std::string DayAfter(const std::string& day) {
  const auto date = ParseDay(day);
  if (!date) return day;
  return DayText(std::chrono::year_month_day{std::chrono::sys_days(*date) + std::chrono::days(1)}) + "T00:00:00.000Z";
}

}  // namespace zq::collector
