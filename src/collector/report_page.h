// The collector's HTML page: the list of received reports.
#ifndef ZQ_COLLECTOR_REPORT_PAGE_H_
#define ZQ_COLLECTOR_REPORT_PAGE_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zq::collector {

// |text| with &, <, >, " and ' replaced by character references.
std::string HtmlEscape(std::string_view text);

// The page listing |records| (report records as BuildReportRecord makes
// them), in the given order: received time and address, id with links to
// the record and the dump, crash reason, address and module, query
// parameters and annotations. Every value is escaped.
std::string RenderReportList(const std::vector<nlohmann::json>& records,
                             std::string_view storage_directory);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_REPORT_PAGE_H_
