#include "collector/triage_pages.h"

#include "collector/cut_text.h"
#include "collector/html_page.h"
#include "collector/attachments_section.h"
#include "collector/breadcrumbs_section.h"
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

}  // namespace

long PageCount(long long count, int per_page) {
  return count <= 0 ? 1 : static_cast<long>((count + per_page - 1) / per_page);
}

json GroupJson(const CrashGroup& group) {
  return {{"id", group.group_id},          {"signature", group.signature},
          {"reason", group.reason},        {"count", group.count},
          {"first_seen", group.first_seen}, {"last_seen", group.last_seen},
          {"newest_report", group.newest_report}, {"versions", group.versions},
          {"process_types", group.process_types}, {"platforms", group.platforms}};
}

json ReportEntryJson(const IndexedReport& report) {
  return {{"id", report.id},
          {"received_time", report.received_time},
          {"signature", report.signature},
          {"group", report.group_id},
          {"reason", report.reason},
          {"crashed_frame", report.function},
          {"version", report.version},
          {"process_type", report.process_type},
          {"platform", report.platform},
          {"stacks", report.walk_status}};
}

std::string RenderGroupList(const GroupListView& view) {
  std::string body = "<h1>Crash groups</h1>\n<p>" + std::to_string(view.report_count) + " report(s) in " +
                     std::to_string(view.group_count) + " group(s). <a href=\"/groups.json\">JSON</a></p>\n";
  if (!view.walk_note.empty()) body += "<p class=\"warn\">" + ShownText(view.walk_note) + "</p>\n";
  body +=
      "<table><tr><th>Signature</th><th>Reason</th><th>Count</th><th>First seen</th><th>Last seen</th>"
      "<th>Versions</th><th>Process types</th><th>Newest</th></tr>\n";
  for (const auto& group : view.groups) {
    body += "<tr><td>" + GroupLink(group) + "</td><td>" + ShownText(group.reason) + "</td><td class=\"n\">" +
            std::to_string(group.count) + "</td><td class=\"n\">" + ShownText(ShortTime(group.first_seen)) +
            "</td><td class=\"n\">" + ShownText(ShortTime(group.last_seen)) + "</td><td>" +
            EscapedList(group.versions) + "</td><td>" + EscapedList(group.process_types) + "</td><td>" +
            ReportLink(group.newest_report) + "</td></tr>\n";
  }
  body += "</table>\n" + PageLinks("/", view.page, view.pages);
  return HtmlPage("Crash groups", body);
}

json GroupListJson(const GroupListView& view) {
  json groups = json::array();
  for (const auto& group : view.groups) groups.push_back(GroupJson(group));
  json result = {{"groups", std::move(groups)}, {"page", view.page}, {"pages", view.pages},
                 {"group_count", view.group_count}, {"report_count", view.report_count}};
  if (!view.walk_note.empty()) result["walk_note"] = view.walk_note;
  return result;
}

std::string RenderGroup(const GroupView& view) {
  const CrashGroup& group = view.group;
  std::string body = "<h1 class=\"sig\">" + ShownText(group.signature) + "</h1>\n<p>" +
                     std::to_string(group.count) + " report(s), first " + ShownText(ShortTime(group.first_seen)) +
                     ", last " + ShownText(ShortTime(group.last_seen)) + ". Versions: " +
                     EscapedList(group.versions, "unknown") + ". Process types: " +
                     EscapedList(group.process_types, "unknown") + ". Platforms: " +
                     EscapedList(group.platforms, "unknown") + ". <a href=\"/groups/" +
                     ShownText(group.group_id) + ".json\">JSON</a></p>\n";
  body +=
      "<table><tr><th>Report</th><th>Received</th><th>Crashed in</th><th>Reason</th><th>Version</th>"
      "<th>Process type</th><th>Platform</th><th>Stacks</th></tr>\n";
  for (const auto& report : view.reports) {
    body += "<tr><td>" + ReportLink(report.id) + "</td><td class=\"n\">" +
            ShownText(ShortTime(report.received_time)) + "</td><td class=\"mono\">" + ShownText(report.function) +
            "</td><td>" + ShownText(report.reason) + "</td><td>" + ShownText(report.version) + "</td><td>" +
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
  std::string body = "<h1>" + ShownText(entry.reason.empty() ? "Crash" : entry.reason) + " in <span class=\"mono\">" +
                     ShownText(entry.function.empty() ? "an unknown place" : entry.function) + "</span></h1>\n";
  body += "<table><tr><th>Report</th><td class=\"mono\">" + id + "</td></tr>\n<tr><th>Signature</th><td>" +
          "<a class=\"sig\" href=\"/groups/" + ShownText(entry.group_id) + "\">" + ShownText(entry.signature) +
          "</a></td></tr>\n<tr><th>Reason</th><td>" + ShownText(entry.reason) +
          "</td></tr>\n<tr><th>Address</th><td class=\"mono\">" + ShownText(address) +
          "</td></tr>\n<tr><th>Received</th><td>" + ShownText(entry.received_time) + " from " +
          ShownText(Text(record, "remote_address")) + "</td></tr>\n<tr><th>Version</th><td>" +
          ShownText(entry.version) + "</td></tr>\n<tr><th>Process type</th><td>" + ShownText(entry.process_type) +
          "</td></tr>\n<tr><th>Platform</th><td>" + ShownText(entry.platform) + "</td></tr>\n" + system +
          "<tr><th>Files</th><td>" +
          "<a href=\"/reports/" + id + "/minidump\">minidump</a> (" + ShownText(Text(record, "dump_size")) +
          " bytes) · <a href=\"/reports/" + id + "/record\">record</a> · <a href=\"/reports/" + id +
          ".json\">JSON</a></td></tr>\n</table>\n";
  body += StacksHtml(std::move(stacks), record);
  body += BreadcrumbsHtml(record);
  body += AttachmentsHtml(record, view.attachments_file);
  const std::string whole = "/reports/" + id + "/record";
  body += "<h2>Annotations</h2>\n" + FieldTable(record.is_object() ? record.value("annotations", json()) : json(), whole);
  body += "<h2>Query</h2>\n" + FieldTable(record.is_object() ? record.value("query", json()) : json(), whole);
  return HtmlPage(entry.signature, body);
}

}  // namespace zq::collector
