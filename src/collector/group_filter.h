// Which groups the list shows and in what order, as its URL says:
//   ?product=P&version=V&platform=X&process_type=T   reports with these values
//   &from=YYYY-MM-DD&to=YYYY-MM-DD                     received on these days (UTC)
//   &q=TEXT                                            signatures holding TEXT (any case)
//   &sort=last_seen|count|first_seen                   newest activity (default),
//                                                      most reports, newest groups first
// Every value is matched as it is, never as a pattern or as SQL.
#ifndef ZQ_COLLECTOR_GROUP_FILTER_H_
#define ZQ_COLLECTOR_GROUP_FILTER_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zq::collector {

// Most bytes of one filter value.
inline constexpr std::size_t kMaxFilterValueBytes = 512;

enum class GroupSort { kLastSeen, kCount, kFirstSeen };

struct GroupFilter {
  std::string product;
  std::string version;
  std::string platform;
  std::string process_type;
  std::string from;  // YYYY-MM-DD, empty: no start
  std::string to;    // YYYY-MM-DD, empty: no end
  std::string text;  // part of the signature
  GroupSort sort = GroupSort::kLastSeen;

  // True when any value narrows the reports.
  bool narrows() const;
  // The filter as a query string without '?' (empty values left out,
  // percent-encoded), for links that keep it.
  std::string QueryString() const;
};

// The filter that |parameters| (the request's query) give; nullopt with one
// sentence saying what is wrong in |error|: a value over
// kMaxFilterValueBytes, a day that is no date, a range that ends before it
// starts, an unknown sort.
std::optional<GroupFilter> ParseGroupFilter(const std::multimap<std::string, std::string>& parameters,
                                            std::string* error);

// The first received time past the day |day| (YYYY-MM-DD): "<day+1>T00:00:00.000Z".
std::string DayAfter(const std::string& day);

// The |days| days (YYYY-MM-DD) that end with |last_day|, oldest first; empty
// when |last_day| is no date.
std::vector<std::string> DaysEndingOn(const std::string& last_day, int days);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_GROUP_FILTER_H_
