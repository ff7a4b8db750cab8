/*
 * Turns a filter, a series of daily counts and a pair of version flags into HTML fragments. The
 * functions share no state and can be called in any order. Text from the caller goes through
 * HtmlEscape here, so it is passed in raw, while the returned fragments are finished markup and
 * must not be escaped again.
 */
#include "collector/group_list_parts.h"

#include <algorithm>
#include <numeric>

#include "collector/html_page.h"

namespace zq::collector {

std::string FilterForm(const GroupFilter& filter) {
  // Only |value| is escaped; |label|, |name| and |type| go in as they are, so pass literals for
  // them.
  const auto field = [](const char* label, const char* name, const std::string& value, const char* type = "text") {
    return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name + "\" value=\"" +
           HtmlEscape(value) + "\" size=\"12\"></label> ";
  };
  const auto option = [&](const char* value, const char* label, GroupSort sort) {
    return std::string("<option value=\"") + value + "\"" + (filter.sort == sort ? " selected" : "") + ">" + label +
           "</option>";
  };
  // The clear link appears only when it would change something: the filter narrows the list or the
  // sort is not the default, last seen.
  return "<form class=\"filter\" method=\"get\" action=\"/\">" + field("Product", "product", filter.product) +
         field("Version", "version", filter.version) + field("Platform", "platform", filter.platform) +
         field("Process type", "process_type", filter.process_type) + field("From", "from", filter.from, "date") +
         field("To", "to", filter.to, "date") + field("Signature", "q", filter.text) +
         "<label>Sort <select name=\"sort\">" + option("last_seen", "last seen", GroupSort::kLastSeen) +
         option("count", "count", GroupSort::kCount) + option("first_seen", "first seen", GroupSort::kFirstSeen) +
         "</select></label> <button type=\"submit\">Filter</button>" +
         (filter.narrows() || filter.sort != GroupSort::kLastSeen ? " <a href=\"/\">clear</a>" : "") + "</form>\n";
}

std::string TrendSvg(const std::vector<int>& daily, const std::string& last_day) {
  const int total = std::accumulate(daily.begin(), daily.end(), 0);
  const int most = daily.empty() ? 0 : *std::max_element(daily.begin(), daily.end());
  const std::string title = std::to_string(total) + " report(s) in the " + std::to_string(daily.size()) +
                            " days to " + last_day + (most > 0 ? ", at most " + std::to_string(most) + " a day" : "");
  std::string svg = "<svg class=\"trend\" width=\"90\" height=\"20\" viewBox=\"0 0 90 20\" role=\"img\" aria-label=\"" +
                    HtmlEscape(title) + "\"><title>" + HtmlEscape(title) +
                    "</title><line x1=\"0\" y1=\"19.5\" x2=\"90\" y2=\"19.5\" stroke=\"#ccc\"/>";
  // Each bar takes 3 units, 2 drawn and 1 of gap, so 30 bars fill the width of 90.
  for (std::size_t i = 0; i < daily.size() && i < 30; ++i) {
    // Past this check the day's count is positive, so |most| is at least 1 and can be divided by.
    if (daily[i] <= 0) continue;
    // Scales to 18 units, rounding up: with |most| 7, a count of 2 gives (36 + 6) / 7 = 6, drawn
    // from y 13 to 19.
    const int height = std::max(1, (daily[i] * 18 + most - 1) / most);
    svg += "<rect x=\"" + std::to_string(i * 3) + "\" y=\"" + std::to_string(19 - height) + "\" width=\"2\" height=\"" +
           std::to_string(height) + "\" fill=\"#0645ad\"/>";
  }
  return svg + "</svg>";
}

std::string MarkBadges(const VersionMarks& marks) {
  // Each badge brings its own leading space, so the result can directly follow other text; both
  // may appear.
  std::string badges;
  if (marks.is_new) badges += " <span class=\"mark new\" title=\"first seen in the newest version\">new</span>";
  if (marks.regressed) {
    badges += " <span class=\"mark regressed\" title=\"seen again after a version without it\">regressed</span>";
  }
  return badges;
}

}  // namespace zq::collector
