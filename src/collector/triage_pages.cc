#include "collector/triage_pages.h"

#include "collector/cut_text.h"
#include "collector/group_list_parts.h"
#include "collector/html_page.h"
#include "collector/attachments_section.h"
#include "collector/breadcrumbs_section.h"
#include "collector/js_stack.h"
#include "collector/stacks_section.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// The text of |object|'s member |key| (JSON text for other values); empty
// when missing.
std::string Text(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// "YYYY-MM-DD HH:MM" of a stored UTC time stamp.
std::string ShortTime(const std::string& time) {
  if (time.size() < 16) return time;
  return time.substr(0, 10) + " " + time.substr(11, 5);
}

std::string ReportLink(const std::string& id) {
  return "<a class=\"mono\" href=\"/reports/" + ShownText(id) + "\">" + ShownText(id.substr(0, 8)) + "</a>";
}

std::string GroupLink(const CrashGroup& group) {
  return "<a class=\"sig\" href=\"/groups/" + ShownText(group.group_id) + "\">" +
         ShownText(group.signature) + "</a>";
}

// The stacks part of a report's page: the walked stacks of |section|, else
// why there are none, with the crash's module and offset from the record.
std::string StacksHtml(StacksSection section, const json& record) {
  if (section.read && section.status == "walked") return std::move(section.html);
  const json crash = record.is_object() ? record.value("crash", json()) : json();
  std::string html = "<h2>Stack</h2><p class=\"warn\">";
  html += !section.read || section.status.empty() ? "The stacks are being walked; reload in a moment."
                                                  : "No stacks: " + ShownText(section.why);
  html += "</p>";
  if (!Text(crash, "module").empty()) {
    html += "<p>Crash in <span class=\"mono\">" + ShownText(Text(crash, "module")) + " + " +
            ShownText(Text(crash, "module_offset")) + "</span></p>";
  }
  return html;
}

// The members of |fields| (annotations, query) as a table: each value cut at
// kMaxShownValueBytes, and past kMaxFieldsHtmlBytes a line that counts the
// rest and links |whole|, where they all are.
std::string FieldTable(const json& fields, const std::string& whole) {
  if (!fields.is_object() || fields.empty()) return "<p class=\"dim\">none</p>";
  std::string html = "<table><tr><th>Key</th><th>Value</th></tr>\n";
  std::size_t left_out = 0;
  for (const auto& [key, value] : fields.items()) {  // a JSON object keeps its keys sorted
    std::string row = "<tr><td class=\"mono\">" + ShownText(key) +
                      "</td><td class=\"mono\" style=\"white-space:pre-wrap\">" +
                      ShownText(value.is_string() ? value.get<std::string>()
                                                  : value.dump(-1, ' ', false, json::error_handler_t::replace),
                                kMaxShownValueBytes) +
                      "</td></tr>\n";
    if (left_out > 0 || html.size() + row.size() > kMaxFieldsHtmlBytes) {
      ++left_out;
    } else {
      html += row;
    }
  }
  html += "</table>\n";
  if (left_out > 0) {
    html += "<p class=\"dim\">" + std::string(kCutMark) + " " + std::to_string(left_out) + " more, see the <a href=\"" +
            whole + "\">record</a></p>\n";
  }
  return html;
}

// The products of a group, each a link to the list of its groups.
std::string ProductLinks(const std::vector<std::string>& products) {
  std::string html;
  for (const auto& product : products) {
    if (!html.empty()) html += ", ";
    GroupFilter filter;
    filter.product = product;
    html += "<a href=\"/?" + HtmlEscape(filter.QueryString()) + "\">" + ShownText(product) + "</a>";
  }
  return html;
}

// The JavaScript stack of a report (annotation js_stack), escaped and cut;
// empty when it has none.
std::string JsStackHtml(const json& annotations) {
  const std::string stack = Text(annotations, "js_stack");
  if (stack.empty()) return {};
  std::string frames;
  for (const JsFrame& frame : ParseJsStack(stack)) {
    frames += std::string("<tr") + (frame.application ? "" : " class=\"dim\"") + "><td class=\"mono\">" +
              ShownText(frame.function) + "</td><td class=\"mono\">" + ShownText(frame.file) +
              "</td><td class=\"n\">" + ShownText(frame.line) + "</td><td class=\"n\">" + ShownText(frame.column) +
              "</td></tr>\n";
    if (frames.size() > kMaxShownJsStackBytes) break;
  }
  std::string html = "<h2>JavaScript stack</h2>\n";
  if (!frames.empty()) {
    html += "<table><tr><th>Function</th><th>File</th><th>Line</th><th>Column</th></tr>\n" + frames + "</table>\n";
  }
  return html + "<pre class=\"mono\">" + ShownText(stack, kMaxShownJsStackBytes) + "</pre>\n";
}

}  // namespace

long PageCount(long long count, int per_page) {
  return count <= 0 ? 1 : static_cast<long>((count + per_page - 1) / per_page);
}

json GroupJson(const CrashGroup& group) {
  return {{"id", group.group_id},          {"signature", group.signature},
          {"reason", group.reason},        {"title", group.title},
          {"count", group.count},          {"kept", group.kept},
          {"first_seen", group.first_seen}, {"last_seen", group.last_seen},
          {"newest_report", group.newest_report}, {"versions", group.versions},
          {"process_types", group.process_types}, {"platforms", group.platforms},
          {"products", group.products}};
}

json ReportEntryJson(const IndexedReport& report) {
  return {{"id", report.id},
          {"received_time", report.received_time},
          {"signature", report.signature},
          {"group", report.group_id},
          {"reason", report.reason},
          {"title", report.title},
          {"product", report.product},
          {"crashed_frame", report.function},
          {"version", report.version},
          {"process_type", report.process_type},
          {"platform", report.platform},
          {"stacks", report.walk_status}};
}

std::string RenderGroupList(const GroupListView& view) {
  const std::string query = view.filter.QueryString();
  std::string body = "<h1>Crash groups</h1>\n<p>" + std::to_string(view.report_count) + " report(s) in " +
                     std::to_string(view.group_count) + " group(s)" +
                     (view.filter.narrows() ? " match" : "") + ". <a href=\"/groups.json" +
                     (query.empty() ? "" : "?" + HtmlEscape(query)) + "\">JSON</a></p>\n";
  if (!view.retention.empty()) body += "<p class=\"retention\">" + ShownText(view.retention) + "</p>\n";
  if (!view.walk_note.empty()) body += "<p class=\"warn\">" + ShownText(view.walk_note) + "</p>\n";
  body += FilterForm(view.filter);
  body +=
      "<table><tr><th>Signature</th><th>Reason</th><th>Count</th><th>Last " + std::to_string(kTrendDays) +
      " days</th><th>First seen</th><th>Last seen</th><th>Products</th><th>Versions</th><th>Process types</th>"
      "<th>Newest</th></tr>\n";
  for (const auto& group : view.groups) {
    const auto marks = view.marks.find(group.group_id);
    const auto daily = view.daily.find(group.group_id);
    body += "<tr><td>" + GroupLink(group) + (marks != view.marks.end() ? MarkBadges(marks->second) : "") +
            "</td><td>" + ShownText(group.title.empty() ? group.reason : group.title) + "</td><td class=\"n\">" +
            (view.filter.narrows() ? std::to_string(group.matched) + " of " : std::string()) +
            std::to_string(group.count) + "</td><td>" +
            (daily != view.daily.end() ? TrendSvg(daily->second, view.last_day) : "") + "</td><td class=\"n\">" +
            ShownText(ShortTime(group.first_seen)) + "</td><td class=\"n\">" +
            ShownText(ShortTime(group.last_seen)) + "</td><td>" + ProductLinks(group.products) + "</td><td>" +
            EscapedList(group.versions) + "</td><td>" + EscapedList(group.process_types) + "</td><td>" +
            ReportLink(group.newest_report) + "</td></tr>\n";
  }
  if (view.groups.empty()) {
    body += "<tr><td colspan=\"10\" class=\"dim\">" +
            std::string(view.filter.narrows() ? "No group matches this filter." : "No reports yet.") + "</td></tr>\n";
  }
  body += "</table>\n" + PageLinks("/", view.page, view.pages, query);
  return HtmlPage("Crash groups", body);
}

json GroupListJson(const GroupListView& view) {
  json groups = json::array();
  for (const auto& group : view.groups) {
    json entry = GroupJson(group);
    entry["matched"] = group.matched;
    if (const auto daily = view.daily.find(group.group_id); daily != view.daily.end()) entry["daily"] = daily->second;
    if (const auto marks = view.marks.find(group.group_id); marks != view.marks.end()) {
      entry["new"] = marks->second.is_new;
      entry["regressed"] = marks->second.regressed;
    }
    groups.push_back(std::move(entry));
  }
  json result = {{"groups", std::move(groups)}, {"page", view.page}, {"pages", view.pages},
                 {"group_count", view.group_count}, {"report_count", view.report_count}};
  if (!view.walk_note.empty()) result["walk_note"] = view.walk_note;
  if (!view.retention.empty()) result["retention"] = view.retention;
  json filter = json::object();
  const GroupFilter& f = view.filter;
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"product", &f.product},
                                    {"version", &f.version}, {"platform", &f.platform},
                                    {"process_type", &f.process_type}, {"from", &f.from}, {"to", &f.to},
                                    {"q", &f.text}}) {
    if (!value->empty()) filter[name] = *value;
  }
  if (f.sort != GroupSort::kLastSeen) filter["sort"] = f.sort == GroupSort::kCount ? "count" : "first_seen";
  if (!filter.empty()) result["filter"] = std::move(filter);
  result["last_day"] = view.last_day;
  return result;
}

std::string RenderGroup(const GroupView& view) {
  const CrashGroup& group = view.group;
  std::string body = "<h1 class=\"sig\">" + ShownText(group.signature) + "</h1>\n<p>" +
                     std::to_string(group.count) + " report(s)" +
                     (group.kept != group.count ? " (" + std::to_string(group.kept) + " kept)" : std::string()) +
                     ", first " + ShownText(ShortTime(group.first_seen)) +
                     ", last " + ShownText(ShortTime(group.last_seen)) + ". Versions: " +
                     EscapedList(group.versions, "unknown") + ". Products: " +
                     EscapedList(group.products, "unknown") + ". Process types: " +
                     EscapedList(group.process_types, "unknown") + ". Platforms: " +
                     EscapedList(group.platforms, "unknown") + ". <a href=\"/groups/" +
                     ShownText(group.group_id) + ".json\">JSON</a></p>\n";
  body +=
      "<table><tr><th>Report</th><th>Received</th><th>Crashed in</th><th>Reason</th><th>Product, version</th>"
      "<th>Process type</th><th>Platform</th><th>Stacks</th></tr>\n";
  for (const auto& report : view.reports) {
    body += "<tr><td>" + ReportLink(report.id) + "</td><td class=\"n\">" +
            ShownText(ShortTime(report.received_time)) + "</td><td class=\"mono\">" + ShownText(report.function) +
            "</td><td>" + ShownText(report.title.empty() ? report.reason : report.title) + "</td><td>" +
            ShownText(report.product) + " " + ShownText(report.version) + "</td><td>" +
            ShownText(report.process_type) + "</td><td>" + ShownText(report.platform) + "</td><td>" +
            ShownText(report.walk_status) + "</td></tr>\n";
  }
  body += "</table>\n" + PageLinks("/groups/" + ShownText(group.group_id), view.page, view.pages);
  return HtmlPage(group.signature, body);
}

json GroupViewJson(const GroupView& view) {
  json reports = json::array();
  for (const auto& report : view.reports) reports.push_back(ReportEntryJson(report));
  return {{"group", GroupJson(view.group)}, {"reports", std::move(reports)},
          {"page", view.page}, {"pages", view.pages}};
}

std::string RenderReport(const ReportView& view) {
  const IndexedReport& entry = view.entry;
  const json& record = view.record;
  const json crash = record.is_object() ? record.value("crash", json()) : json();
  const std::string id = ShownText(entry.id);
  StacksSection stacks;
  if (view.stacks != nullptr) {
    stacks = ReadStacksSection(*view.stacks, "/reports/" + entry.id + ".json", view.symbols_held);
  }
  const bool walked = stacks.read && stacks.status == "walked";
  std::string system;
  if (walked && !stacks.os.empty()) system += "<tr><th>OS</th><td>" + HtmlEscape(stacks.os) + "</td></tr>\n";
  if (walked && !stacks.cpu.empty()) system += "<tr><th>CPU</th><td>" + HtmlEscape(stacks.cpu) + "</td></tr>\n";
  const std::string address = stacks.read && !stacks.address.empty() ? stacks.address : Text(crash, "address");
  const json annotations = record.is_object() ? record.value("annotations", json()) : json();
  const bool live = IsLiveReport(annotations);
  const std::string title = entry.title.empty() ? entry.reason : entry.title;
  std::string body = "<h1>" + ShownText(title.empty() ? "Crash" : title) + " in <span class=\"mono\">" +
                     ShownText(entry.function.empty() ? "an unknown place" : entry.function) + "</span></h1>\n";
  body += "<table><tr><th>Report</th><td class=\"mono\">" + id + "</td></tr>\n<tr><th>Signature</th><td>" +
          "<a class=\"sig\" href=\"/groups/" + ShownText(entry.group_id) + "\">" + ShownText(entry.signature) +
          "</a></td></tr>\n<tr><th>Reason</th><td>" +
          (live ? "Dump without crash: " + ShownText(title) + " <span class=\"dim\">(the dump marks the requesting " +
                      "thread with " + ShownText(entry.reason) + ")</span>"
                : ShownText(entry.reason)) +
          "</td></tr>\n<tr><th>Address</th><td class=\"mono\">" + ShownText(address) +
          "</td></tr>\n<tr><th>Received</th><td>" + ShownText(entry.received_time) + " from " +
          ShownText(Text(record, "remote_address")) + "</td></tr>\n<tr><th>Product</th><td>" + ShownText(entry.product) +
          "</td></tr>\n<tr><th>Version</th><td>" + ShownText(entry.version) + "</td></tr>\n<tr><th>Process type</th><td>" + ShownText(entry.process_type) +
          "</td></tr>\n<tr><th>Platform</th><td>" + ShownText(entry.platform) + "</td></tr>\n" + system +
          "<tr><th>Files</th><td>" +
          "<a href=\"/reports/" + id + "/minidump\">minidump</a> (" + ShownText(Text(record, "dump_size")) +
          " bytes) · <a href=\"/reports/" + id + "/record\">record</a> · <a href=\"/reports/" + id +
          ".json\">JSON</a></td></tr>\n</table>\n";
  body += JsStackHtml(annotations);
  std::string native = StacksHtml(std::move(stacks), record);
  // A live dump's thread of interest asked for the dump: it did not crash.
  if (const std::size_t heading = native.find("<h2>Crashed thread ("); live && heading != std::string::npos) {
    native.replace(heading, 20, "<h2>Requesting thread (");
  }
  body += native;
  body += BreadcrumbsHtml(record);
  body += AttachmentsHtml(record, view.attachments_file);
  const std::string whole = "/reports/" + id + "/record";
  body += "<h2>Annotations</h2>\n" + FieldTable(annotations, whole);
  body += "<h2>Query</h2>\n" + FieldTable(record.is_object() ? record.value("query", json()) : json(), whole);
  return HtmlPage(entry.signature, body);
}

}  // namespace zq::collector
