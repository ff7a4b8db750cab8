/*
 * Builds the HTML page of received reports from their JSON records, by plain string appending.
 * RenderReportList writes one table row per record and hands the crash object to CrashCell and the
 * query and annotations to DefinitionList. Text turns a member into unescaped text, so its callers
 * pass the result through HtmlEscape before adding it to the page.
 */
#include "collector/report_page.h"

namespace zq::collector {
namespace {

// The text member |key| of |object|, or the JSON text of a non-text value.
std::string Text(const nlohmann::json& object, const char* key) {
  // Checked before the lookup, as operator[] on a const object has undefined behaviour for a
  // missing key. A missing member gives an empty text.
  if (!object.is_object() || !object.contains(key)) return {};
  const auto& value = object[key];
  // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw and lose
  // the page. A number such as 4096 becomes "4096".
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A <dl> of the members of |object|.
std::string DefinitionList(const nlohmann::json& object) {
  // A null value lands here too, so a record without the member shows "none".
  if (!object.is_object() || object.empty()) return "<span class=\"none\">none</span>";
  std::string html = "<dl>";
  for (const auto& [key, value] : object.items()) {
    html += "<dt>" + HtmlEscape(key) + "</dt><dd>" +
            HtmlEscape(value.is_string() ? value.get<std::string>()
                                         : value.dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace)) +
            "</dd>";
  }
  return html + "</dl>";
}

std::string CrashCell(const nlohmann::json& crash) {
  if (!crash.is_object()) return {};
  // The failure form of SummariseDumpFile has "error" alone, so none of the fields below can be
  // expected.
  if (crash.contains("error")) {
    return "<span class=\"none\">no summary: " + HtmlEscape(Text(crash, "error")) + "</span>";
  }
  std::string html = "<b>" + HtmlEscape(Text(crash, "reason")) + "</b><br>at " +
                     HtmlEscape(Text(crash, "address"));
  if (crash.contains("module")) {
    html += "<br>in " + HtmlEscape(Text(crash, "module")) + " + " +
            HtmlEscape(Text(crash, "module_offset"));
  } else {
    html += "<br>in no known module";
  }
  if (crash.contains("instruction_pointer")) {
    html += "<br>instruction pointer " + HtmlEscape(Text(crash, "instruction_pointer"));
  }
  return html + "<br>thread " + HtmlEscape(Text(crash, "thread_id"));
}

}  // namespace

// Goes over the input once, so the & of a reference just written is not escaped again: a<b gives
// a&lt;b. Bytes of multi-byte UTF-8 characters match no case and pass unchanged. With both quotes
// replaced, the result can also stand inside a quoted attribute.
std::string HtmlEscape(std::string_view text) {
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

std::string RenderReportList(const std::vector<nlohmann::json>& records,
                             std::string_view storage_directory) {
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>zq_crash_collector</title>"
      "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
      "td,th{border:1px solid #ccc;padding:4px;vertical-align:top;text-align:left}"
      "dl{margin:0}dt{font-weight:bold}dd{margin:0 0 4px 12px;white-space:pre-wrap}"
      ".none{color:#888}</style></head><body>\n<h1>Crash reports</h1>\n<p>" +
      std::to_string(records.size()) + " report(s) in " + HtmlEscape(storage_directory) +
      "</p>\n<table><tr><th>Received</th><th>Report</th><th>Crash</th><th>Query</th>"
      "<th>Annotations</th></tr>\n";
  for (const auto& record : records) {
    // Escaped once here and used as it is below, in both links and as the link text.
    const std::string id = HtmlEscape(Text(record, "id"));
    html += "<tr><td>" + HtmlEscape(Text(record, "received_time")) + "<br>from " +
            HtmlEscape(Text(record, "remote_address")) + "</td><td><a href=\"/reports/" + id +
            "\">" + id + "</a><br><a href=\"/reports/" + id + "/minidump\">minidump</a> (" +
            HtmlEscape(Text(record, "dump_size")) + " bytes)</td><td>" +
            CrashCell(record.value("crash", nlohmann::json())) + "</td><td>" +
            DefinitionList(record.value("query", nlohmann::json())) + "</td><td>" +
            DefinitionList(record.value("annotations", nlohmann::json())) + "</td></tr>\n";
  }
  return html + "</table>\n</body></html>\n";
}

}  // namespace zq::collector
