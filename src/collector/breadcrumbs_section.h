// A report's breadcrumbs: the last events its application recorded, as the
// reporter put them into the "breadcrumbs" annotation (one line each,
// "<UTC time>\t<category>\t<message>", oldest first), shown as a timeline,
// newest last, with the reporter's note on what it could not take.
#ifndef ZQ_COLLECTOR_BREADCRUMBS_SECTION_H_
#define ZQ_COLLECTOR_BREADCRUMBS_SECTION_H_

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace zq::collector {

// Lines of the annotation read: the client keeps 100; more are not shown.
inline constexpr std::size_t kMaxBreadcrumbs = 200;

// The breadcrumbs of |record|'s annotations as an array of objects
// {"time", "category", "message"}, oldest first; a line without its two
// tabs gives the whole line as the message. Empty when there are none.
nlohmann::json BreadcrumbsJson(const nlohmann::json& record);

// The report page's section: a heading and a table (time, category,
// message), every text escaped and cut, the note below it; empty when the
// report has neither breadcrumbs nor a note.
std::string BreadcrumbsHtml(const nlohmann::json& record);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_BREADCRUMBS_SECTION_H_
