/*
 * Builds the HTML that pages have in common: escaped text, the frame with its inline style, value
 * lists and paging links. Raw text becomes safe to embed in HtmlEscape, which the other functions
 * use directly or through ShownText. No state is kept between calls. What matters is which
 * arguments are raw and which are already markup, since escaping twice would show the references
 * themselves.
 */
#include "collector/html_page.h"

#include "collector/cut_text.h"

namespace zq::collector {

std::string HtmlEscape(std::string_view text) {
  // Both quote characters are replaced too, so the result also fits inside a quoted attribute
  // value.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ShownText(std::string_view text, std::size_t max_bytes) {
  // Cutting comes first so that it cannot split a character reference; the escaped result may
  // therefore be longer than |max_bytes|.
  return HtmlEscape(CutText(text, max_bytes));
}

std::string HtmlPage(std::string_view title, std::string_view body) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>";
  page += ShownText(title);
  page +=
      "</title><style>"
      "body{font:14px/1.35 system-ui,sans-serif;margin:12px 18px;color:#222}"
      "h1{font-size:20px;margin:4px 0 8px}h2{font-size:16px;margin:16px 0 6px}"
      "table{border-collapse:collapse;width:100%}"
      "td,th{border-bottom:1px solid #ddd;padding:3px 6px;text-align:left;vertical-align:top}"
      "th{background:#f3f3f3;font-weight:600}td.n{text-align:right;white-space:nowrap}"
      ".sig{font-family:ui-monospace,monospace;word-break:break-all}"
      ".mono{font-family:ui-monospace,monospace}.dim{color:#777}.warn{color:#a40}"
      "nav{margin:6px 0}a{color:#0645ad}details{margin:4px 0}summary{cursor:pointer}"
      "tbody.scanned td{color:#999;background:#fafafa}"
      "form.filter{margin:8px 0}form.filter label{margin-right:6px;white-space:nowrap}"
      ".mark{font-size:11px;padding:0 4px;border-radius:3px;color:#fff;font-family:system-ui,sans-serif}"
      ".mark.new{background:#2a7}.mark.regressed{background:#c33}svg.trend{display:block}"
      "tbody.scanned tr.divider td{color:#a40;font-style:italic;border-top:2px dashed #c90;background:none}"
      "</style></head><body>\n<nav><a href=\"/\">Crash groups</a></nav>\n";
  // Goes in unchanged: whoever builds |body| has to escape the text in it.
  page += body;
  page += "\n</body></html>\n";
  return page;
}

std::string EscapedList(const std::vector<std::string>& values, std::string_view none) {
  if (values.empty()) return HtmlEscape(none);
  std::string text;
  for (std::size_t i = 0; i < values.size() && i < kMaxListedValues; ++i) {
    if (i > 0) text += ", ";
    text += ShownText(values[i]);
  }
  // With 23 values the loop writes 20 and this adds " and 3 more".
  if (values.size() > kMaxListedValues) {
    text += " and " + std::to_string(values.size() - kMaxListedValues) + " more";
  }
  return text;
}

std::string PageLinks(std::string_view path, long page, long pages, std::string_view query) {
  if (pages <= 1) return {};
  // |path| is not escaped here. For path "/", query "q=a" and page 2 of 3, the links lead to
  // "/?q=a" with page=1 and page=3 joined on.
  const std::string start = std::string(path) + "?" + (query.empty() ? "" : HtmlEscape(query) + "&amp;") + "page=";
  std::string html = "<nav>";
  if (page > 1) html += "<a href=\"" + start + std::to_string(page - 1) + "\">newer</a> ";
  html += "page " + std::to_string(page) + " of " + std::to_string(pages);
  if (page < pages) html += " <a href=\"" + start + std::to_string(page + 1) + "\">older</a>";
  return html + "</nav>";
}

}  // namespace zq::collector
