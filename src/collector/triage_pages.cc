#include "collector/triage_pages.h"

#include "collector/crash_signature.h"
#include "collector/html_page.h"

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

// True when |object|'s member |key| is true (false for any other value).
bool Flag(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key] == true;
}

// |object|'s member |key| when it is an array, else an empty one.
json Array(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_array() ? object[key] : json::array();
}

// "YYYY-MM-DD HH:MM" of a stored UTC time stamp.
std::string ShortTime(const std::string& time) {
  if (time.size() < 16) return time;
  return time.substr(0, 10) + " " + time.substr(11, 5);
}

std::string ReportLink(const std::string& id) {
  return "<a class=\"mono\" href=\"/reports/" + HtmlEscape(id) + "\">" + HtmlEscape(id.substr(0, 8)) + "</a>";
}

std::string GroupLink(const CrashGroup& group) {
  return "<a class=\"sig\" href=\"/groups/" + HtmlEscape(group.group_id) + "\">" +
         HtmlEscape(group.signature) + "</a>";
}

// The frames of one thread as a table.
std::string FrameTable(const json& frames) {
  std::string html =
      "<table><tr><th>#</th><th>Function</th><th>Source</th><th>Module</th><th>Offset</th>"
      "<th>Found by</th></tr>\n";
  long number = 0;
  for (const auto& frame : frames) {
    const std::string function = Text(frame, "function");
    const std::string file = Text(frame, "file");
    const std::string line = Text(frame, "line");
    html += "<tr><td class=\"n\">" + std::to_string(number++) + "</td><td class=\"mono\">" +
            (function.empty() ? "<span class=\"dim\">?</span>" : HtmlEscape(function)) +
            "</td><td class=\"mono\">" + HtmlEscape(file) + (line.empty() ? "" : " : " + HtmlEscape(line)) +
            "</td><td>" + HtmlEscape(Text(frame, "module")) + "</td><td class=\"mono\">" +
            HtmlEscape(Text(frame, "offset")) + "</td><td class=\"dim\">" + HtmlEscape(Text(frame, "trust")) +
            "</td></tr>\n";
  }
  return html + "</table>\n";
}

// The stacks of a report: the crashed thread open, the others folded.
std::string StacksSection(const ReportView& view) {
  const json& stacks = view.stacks;
  const std::string status = Text(stacks, "status");
  if (status != "walked") {
    const json crash = view.record.is_object() ? view.record.value("crash", json()) : json();
    std::string html = "<h2>Stack</h2><p class=\"warn\">";
    html += status.empty() ? "The stacks are being walked; reload in a moment."
                           : "No stacks: " + HtmlEscape(Text(stacks, "why"));
    html += "</p>";
    if (!Text(crash, "module").empty()) {
      html += "<p>Crash in <span class=\"mono\">" + HtmlEscape(Text(crash, "module")) + " + " +
              HtmlEscape(Text(crash, "module_offset")) + "</span></p>";
    }
    return html;
  }
  std::string crashed;
  std::string others;
  std::size_t other_count = 0;
  for (const auto& thread : Array(stacks, "threads")) {
    const json frames = Array(thread, "frames");
    const std::string index = Text(thread, "index");
    if (Flag(thread, "crashed") && crashed.empty()) {
      crashed = "<h2>Crashed thread (" + HtmlEscape(index) + ")</h2>\n" + FrameTable(frames);
    } else {
      ++other_count;
      others += "<details><summary>Thread " + HtmlEscape(index) + " (" + std::to_string(frames.size()) +
                " frames)" + (frames.empty() ? "" : ": " + HtmlEscape(FrameText(frames[0]))) +
                "</summary>\n" + FrameTable(frames) + "</details>\n";
    }
  }
  std::string html = crashed.empty() ? "<h2>Stack</h2><p class=\"warn\">No crashed thread in the dump.</p>" : crashed;
  if (!Flag(stacks, "symbols")) {
    html += "<p class=\"warn\">No symbols for these frames: upload the symbol files of this build "
            "(POST /symbols) and the report is walked again.</p>";
  }
  if (Flag(stacks, "truncated")) html += "<p class=\"warn\">The dump holds more than is shown.</p>";
  if (other_count > 0) html += "<h2>Other threads (" + std::to_string(other_count) + ")</h2>\n" + others;
  return html;
}

std::string AnnotationTable(const json& annotations) {
  if (!annotations.is_object() || annotations.empty()) return "<p class=\"dim\">none</p>";
  std::string html = "<table><tr><th>Key</th><th>Value</th></tr>\n";
  for (const auto& [key, value] : annotations.items()) {  // a JSON object keeps its keys sorted
    html += "<tr><td class=\"mono\">" + HtmlEscape(key) + "</td><td class=\"mono\" style=\"white-space:pre-wrap\">" +
            HtmlEscape(value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace)) +
            "</td></tr>\n";
  }
  return html + "</table>\n";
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
  if (!view.walk_note.empty()) body += "<p class=\"warn\">" + HtmlEscape(view.walk_note) + "</p>\n";
  body +=
      "<table><tr><th>Signature</th><th>Reason</th><th>Count</th><th>First seen</th><th>Last seen</th>"
      "<th>Versions</th><th>Process types</th><th>Newest</th></tr>\n";
  for (const auto& group : view.groups) {
    body += "<tr><td>" + GroupLink(group) + "</td><td>" + HtmlEscape(group.reason) + "</td><td class=\"n\">" +
            std::to_string(group.count) + "</td><td class=\"n\">" + HtmlEscape(ShortTime(group.first_seen)) +
            "</td><td class=\"n\">" + HtmlEscape(ShortTime(group.last_seen)) + "</td><td>" +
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
  std::string body = "<h1 class=\"sig\">" + HtmlEscape(group.signature) + "</h1>\n<p>" +
                     std::to_string(group.count) + " report(s), first " + HtmlEscape(ShortTime(group.first_seen)) +
                     ", last " + HtmlEscape(ShortTime(group.last_seen)) + ". Versions: " +
                     EscapedList(group.versions, "unknown") + ". Process types: " +
                     EscapedList(group.process_types, "unknown") + ". Platforms: " +
                     EscapedList(group.platforms, "unknown") + ". <a href=\"/groups/" +
                     HtmlEscape(group.group_id) + ".json\">JSON</a></p>\n";
  body +=
      "<table><tr><th>Report</th><th>Received</th><th>Crashed in</th><th>Reason</th><th>Version</th>"
      "<th>Process type</th><th>Platform</th><th>Stacks</th></tr>\n";
  for (const auto& report : view.reports) {
    body += "<tr><td>" + ReportLink(report.id) + "</td><td class=\"n\">" +
            HtmlEscape(ShortTime(report.received_time)) + "</td><td class=\"mono\">" + HtmlEscape(report.function) +
            "</td><td>" + HtmlEscape(report.reason) + "</td><td>" + HtmlEscape(report.version) + "</td><td>" +
            HtmlEscape(report.process_type) + "</td><td>" + HtmlEscape(report.platform) + "</td><td>" +
            HtmlEscape(report.walk_status) + "</td></tr>\n";
  }
  body += "</table>\n" + PageLinks("/groups/" + HtmlEscape(group.group_id), view.page, view.pages);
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
  const std::string address =
      view.stacks.is_object() && view.stacks.contains("crash") ? Text(view.stacks["crash"], "address")
                                                                : Text(crash, "address");
  const std::string id = HtmlEscape(entry.id);
  std::string body = "<h1>" + HtmlEscape(entry.reason.empty() ? "Crash" : entry.reason) + " in <span class=\"mono\">" +
                     HtmlEscape(entry.function.empty() ? "an unknown place" : entry.function) + "</span></h1>\n";
  body += "<table><tr><th>Report</th><td class=\"mono\">" + id + "</td></tr>\n<tr><th>Signature</th><td>" +
          "<a class=\"sig\" href=\"/groups/" + HtmlEscape(entry.group_id) + "\">" + HtmlEscape(entry.signature) +
          "</a></td></tr>\n<tr><th>Reason</th><td>" + HtmlEscape(entry.reason) +
          "</td></tr>\n<tr><th>Address</th><td class=\"mono\">" + HtmlEscape(address) +
          "</td></tr>\n<tr><th>Received</th><td>" + HtmlEscape(entry.received_time) + " from " +
          HtmlEscape(Text(record, "remote_address")) + "</td></tr>\n<tr><th>Version</th><td>" +
          HtmlEscape(entry.version) + "</td></tr>\n<tr><th>Process type</th><td>" + HtmlEscape(entry.process_type) +
          "</td></tr>\n<tr><th>Platform</th><td>" + HtmlEscape(entry.platform) + "</td></tr>\n<tr><th>Files</th><td>" +
          "<a href=\"/reports/" + id + "/minidump\">minidump</a> (" + HtmlEscape(Text(record, "dump_size")) +
          " bytes) · <a href=\"/reports/" + id + "/record\">record</a> · <a href=\"/reports/" + id +
          ".json\">JSON</a></td></tr>\n</table>\n";
  body += StacksSection(view);
  body += "<h2>Annotations</h2>\n" + AnnotationTable(record.is_object() ? record.value("annotations", json()) : json());
  body += "<h2>Query</h2>\n" + AnnotationTable(record.is_object() ? record.value("query", json()) : json());
  return HtmlPage(entry.signature, body);
}

json ReportViewJson(const ReportView& view) {
  return {{"report", ReportEntryJson(view.entry)}, {"record", view.record}, {"stacks", view.stacks}};
}

}  // namespace zq::collector
