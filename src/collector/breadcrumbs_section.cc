/*
 * Turns annotation text from a report into JSON entries, and those into an HTML section.
 * BreadcrumbsHtml builds on BreadcrumbsJson, so both work from the same entries and the same cap.
 * Both read through Annotation, which answers missing or wrongly typed data with an empty string,
 * so odd reports give an empty result.
 */
#include "collector/breadcrumbs_section.h"

#include <string_view>

#include "collector/html_page.h"

namespace zq::collector {
namespace {

using json = nlohmann::json;

// The annotation |key| of |record|, empty when missing or not a string.
std::string Annotation(const json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto annotations = record.find("annotations");
  if (annotations == record.end() || !annotations->is_object()) return {};
  const auto value = annotations->find(key);
  return value != annotations->end() && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

json BreadcrumbsJson(const json& record) {
  json breadcrumbs = json::array();
  const std::string text = Annotation(record, "breadcrumbs");
  // A view into |text|, which must outlive the loop; the entries take copies.
  std::string_view rest = text;
  // The cap counts entries kept, so empty lines do not use it up.
  while (!rest.empty() && breadcrumbs.size() < kMaxBreadcrumbs) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) {
      breadcrumbs.push_back({{"time", ""}, {"category", ""}, {"message", std::string(line)}});
    } else {
      // Only the first two tabs separate. In "t\tnet\tGET /a\tb" they are at 1 and 5, so the
      // category is the 3 characters from 2 and the message is "GET /a\tb", its own tab included.
      breadcrumbs.push_back({{"time", std::string(line.substr(0, first))},
                             {"category", std::string(line.substr(first + 1, second - first - 1))},
                             {"message", std::string(line.substr(second + 1))}});
    }
  }
  return breadcrumbs;
}

std::string BreadcrumbsHtml(const json& record) {
  const json breadcrumbs = BreadcrumbsJson(record);
  const std::string note = Annotation(record, "breadcrumbs_note");
  if (breadcrumbs.empty() && note.empty()) return {};
  std::string html = "<h2>Breadcrumbs</h2>\n";
  if (!breadcrumbs.empty()) {
    html += "<table class=\"breadcrumbs\"><tr><th>Time (UTC)</th><th>Category</th><th>Message</th></tr>\n";
    // The entries are const, where operator[] must not be given a missing key; BreadcrumbsJson
    // sets all three in both of its forms.
    for (const json& breadcrumb : breadcrumbs) {
      html += "<tr><td class=\"mono\">" + ShownText(breadcrumb["time"].get<std::string>()) + "</td><td>" +
              ShownText(breadcrumb["category"].get<std::string>()) + "</td><td>" +
              ShownText(breadcrumb["message"].get<std::string>()) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  if (!note.empty()) html += "<p>" + ShownText(note) + "</p>\n";
  return html;
}

}  // namespace zq::collector
