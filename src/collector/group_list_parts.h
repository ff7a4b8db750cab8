// Parts of the list of groups: the filter form, a group's trend as an inline
// SVG and its version marks. Plain HTML, no script.
#ifndef ZQ_COLLECTOR_GROUP_LIST_PARTS_H_
#define ZQ_COLLECTOR_GROUP_LIST_PARTS_H_

#include <string>
#include <vector>

#include "collector/group_filter.h"
#include "collector/version_order.h"

namespace zq::collector {

// Days a group's trend shows, the last one today (UTC).
inline constexpr int kTrendDays = 30;

// A form that sends |filter|'s fields back to "/" (GET), filled with its
// values.
std::string FilterForm(const GroupFilter& filter);

// Reports per day, oldest first, as bars of an SVG of 90 by 20 pixels, with
// a title that says the total and the busiest day.
std::string TrendSvg(const std::vector<int>& daily, const std::string& last_day);

// "new" and "regressed" badges, or nothing.
std::string MarkBadges(const VersionMarks& marks);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_GROUP_LIST_PARTS_H_
