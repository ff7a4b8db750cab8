/*
 * Feeds the page renderers made-up groups and reports and searches the HTML and JSON they return
 * as text. One test puts the same markup string into many fields and looks for it raw and escaped,
 * one overfills lists, values and annotations to reach the size limits, and one checks page counts
 * and the links between pages. Stacks files are stood in for by string streams holding JSON.
 */
#include "collector/triage_pages.h"

#include <gtest/gtest.h>

#include <sstream>

#include "collector/cut_text.h"
#include "collector/html_page.h"

namespace zq::collector {
namespace {

TEST(TriagePages, EscapeEveryValueShown) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  // The angle brackets make the raw string differ from its escaped form, so the loop below can
  // tell the two apart in a page.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  CrashGroup group;
  group.group_id = "0123456789abcdef";
  group.signature = hostile;
  group.reason = hostile;
  group.newest_report = std::string(32, 'a');
  group.versions = {hostile};
  group.process_types = {hostile};
  group.products = {hostile};
  group.title = hostile;
  IndexedReport entry;
  entry.id = std::string(32, 'a');
  entry.signature = hostile;
  entry.function = hostile;
  entry.reason = hostile;
  entry.version = hostile;
  entry.product = hostile;
  entry.title = hostile;
  nlohmann::json frame = {{"function", hostile}, {"file", hostile}, {"module", hostile},
                          {"offset", "0x1"}, {"trust", hostile}};
  nlohmann::json thread = {{"index", 0}, {"crashed", true}, {"frames", nlohmann::json::array({frame})}};
  const nlohmann::json record = {
      {"annotations", {{hostile, hostile}, {"dump_reason", hostile},
                       {"js_stack", hostile + "\n    at " + hostile + " (" + hostile + ":1:2)"}}},
      {"remote_address", hostile}};
  const nlohmann::json module = {{"code_file", hostile}, {"version", hostile}, {"debug_file", hostile},
                                 {"debug_id", hostile}, {"main", true}};
  std::istringstream walked(nlohmann::json({{"status", "walked"}, {"os", hostile}, {"cpu", hostile},
                                            {"modules", nlohmann::json::array({module})},
                                            {"threads", nlohmann::json::array({thread, thread})}})
                                .dump());
  std::istringstream failed(nlohmann::json({{"status", "failed"}, {"why", hostile}}).dump());
  GroupListView list;
  list.groups = {group};
  list.walk_note = hostile;
  list.filter = {hostile, hostile};
  // The checks after the loop rely on this order: pages[2] is the walked report, whose callback
  // says that no symbols are held, and pages[3] is the failed one, which has no callback.
  const std::vector<std::string> pages = {
      RenderGroupList(list), RenderGroup({group, {entry}, 1, 1}),
      RenderReport({entry, record, &walked, [](const std::string&, const std::string&) { return false; }}),
      RenderReport({entry, record, &failed})};
  for (const auto& page : pages) {
    EXPECT_EQ(page.find(hostile), std::string::npos) << page;
    // Without this, a page that dropped the value altogether would pass the check above.
    EXPECT_NE(page.find(HtmlEscape(hostile)), std::string::npos);
  }
  EXPECT_NE(pages[2].find("<tr><th>OS</th><td>" + HtmlEscape(hostile) + "</td></tr>"), std::string::npos);
  EXPECT_NE(pages[2].find("<tr><th>CPU</th><td>" + HtmlEscape(hostile) + "</td></tr>"), std::string::npos);
  EXPECT_NE(pages[2].find("<h2>Modules (1)</h2>"), std::string::npos);
  EXPECT_NE(pages[3].find("No stacks: " + HtmlEscape(hostile)), std::string::npos);
  // A damaged stacks file still gives a page.
  std::istringstream damaged(
      nlohmann::json({{"status", "walked"}, {"symbols", "x"}, {"threads", {{{"crashed", 1}, {"frames", "x"}}}}}).dump());
  // Here "frames" is a string and "crashed" a number, where the walked report has an array and a
  // boolean; the wrong types must not escape as an exception.
  EXPECT_NO_THROW(RenderReport({entry, record, &damaged}));
}

// Whatever a client uploads, a page shows a bounded part of each value and
// list, with the mark, and counts the rest.
TEST(TriagePages, LongValuesListsAndFieldsAreCutAndCounted) {
  const std::string mark(kCutMark);
  std::vector<std::string> versions;
  for (int i = 0; i < 30; ++i) versions.push_back(std::to_string(i) + std::string(1000, 'v'));
  const std::string listed = EscapedList(versions);
  // Entry 19 is the last of the 20 shown, and 30 - 20 leaves 10 more. The mark counts towards
  // kMaxShownTextBytes, so the run of v is shorter by the mark and by the two digits of "19".
  EXPECT_NE(listed.find("19" + std::string(kMaxShownTextBytes - mark.size() - 2, 'v') + mark + " and 10 more"),
            std::string::npos);
  EXPECT_EQ(listed.find("20v"), std::string::npos);

  IndexedReport entry;
  entry.id = std::string(32, 'a');
  entry.signature = std::string(5000, 's');
  nlohmann::json annotations = {{"a_long", std::string(10000, 'l')}};  // sorted first
  // The values alone come to 300 * 1000 = 300,000 bytes, above kMaxFieldsHtmlBytes (262,144), so
  // some annotations have to be left out. "a_long" sorts before them and is still shown.
  for (int i = 0; i < 300; ++i) annotations["k" + std::to_string(1000 + i)] = std::string(1000, 'w');
  const std::string page = RenderReport({entry, {{"annotations", annotations}}, nullptr});
  EXPECT_NE(page.find(">" + std::string(kMaxShownValueBytes - mark.size(), 'l') + mark + "<"), std::string::npos);
  EXPECT_EQ(page.find(std::string(kMaxShownTextBytes, 's')), std::string::npos);
  EXPECT_LT(page.size(), 2 * kMaxFieldsHtmlBytes);
  EXPECT_NE(page.find(" more, see the <a href=\"/reports/" + entry.id + "/record\">record</a>"), std::string::npos);
}

TEST(TriagePages, ListPagesLinkTheirNeighbours) {
  // An empty list still has one page, a full page does not open another, and the 51st item does.
  EXPECT_EQ(PageCount(0, 50), 1);
  EXPECT_EQ(PageCount(50, 50), 1);
  EXPECT_EQ(PageCount(51, 50), 2);
  EXPECT_EQ(PageLinks("/", 1, 1), "");
  const std::string middle = PageLinks("/", 2, 3);
  EXPECT_NE(middle.find("href=\"/?page=1\""), std::string::npos);
  EXPECT_NE(middle.find("href=\"/?page=3\""), std::string::npos);
  EXPECT_EQ(PageLinks("/", 3, 3).find("page=4"), std::string::npos);
  // The list of groups keeps its filter in its links, escaped.
  GroupListView filtered;
  filtered.page = 2;
  filtered.pages = 3;
  // The ampersand tells the escapings apart: in a link the value is percent-encoded (%26) and the
  // separators are written as entities, while in the form field the value itself is HTML-escaped.
  filtered.filter = {"A & B", "1.0"};
  const std::string list = RenderGroupList(filtered);
  EXPECT_NE(list.find("href=\"/?product=A%20%26%20B&amp;version=1.0&amp;page=1\""), std::string::npos) << list;
  EXPECT_NE(list.find("href=\"/?product=A%20%26%20B&amp;version=1.0&amp;page=3\""), std::string::npos);
  EXPECT_NE(list.find("<a href=\"/groups.json?product=A%20%26%20B&amp;version=1.0\">JSON</a>"), std::string::npos);
  EXPECT_NE(list.find("name=\"product\" value=\"A &amp; B\""), std::string::npos);
  EXPECT_EQ(GroupListJson(filtered)["filter"], nlohmann::json({{"product", "A & B"}, {"version", "1.0"}}));
  // Indexing the returned temporary gives null for an absent key, so this holds whether an
  // unfiltered list omits the filter or writes null.
  EXPECT_FALSE(GroupListJson(GroupListView())["filter"].is_object());
}

}  // namespace
}  // namespace zq::collector
