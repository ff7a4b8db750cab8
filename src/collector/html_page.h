// What every page of the collector shares: escaping and the page's frame.
// Pages use nothing fetched from elsewhere and no script.
#ifndef ZQ_COLLECTOR_HTML_PAGE_H_
#define ZQ_COLLECTOR_HTML_PAGE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zq::collector {

// Bytes of one name or value a page shows in a line or a table cell; a
// longer one is cut (see CutText). The JSON twins have them whole.
inline constexpr std::size_t kMaxShownTextBytes = 512;
// Values a list of values shows (EscapedList).
inline constexpr std::size_t kMaxListedValues = 20;

// |text| with &, <, >, " and ' replaced by character references.
std::string HtmlEscape(std::string_view text);

// |text| cut at |max_bytes| (see CutText), then escaped.
std::string ShownText(std::string_view text, std::size_t max_bytes = kMaxShownTextBytes);

// A whole page: |title| (escaped here) and |body| (HTML, already escaped),
// with the collector's style and a link back to the list.
std::string HtmlPage(std::string_view title, std::string_view body);

// The first kMaxListedValues of |values|, each a ShownText, joined by ", ",
// and how many more there are; |none| (escaped) when empty.
std::string EscapedList(const std::vector<std::string>& values, std::string_view none = "");

// Links to the previous and next pages of a paged list at |path| (which
// takes "?page=N"): |page| counts from 1, |pages| is the number of pages;
// |query| (percent-encoded, without '?') is kept in each link.
std::string PageLinks(std::string_view path, long page, long pages, std::string_view query = {});

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_HTML_PAGE_H_
