/*
 * Feeds hand-made records to the JSON and HTML functions and compares the results. One test
 * follows well-formed lines through to their order on the page; the other runs a table of
 * malformed or hostile records through both functions.
 */
#include "collector/breadcrumbs_section.h"

#include <gtest/gtest.h>

#include "collector/html_page.h"

namespace zq::collector {
namespace {

using json = nlohmann::json;

// The inner pair of a string and a value makes nlohmann::json build an object here, not an array.
json Record(json annotations) { return {{"annotations", std::move(annotations)}}; }

TEST(BreadcrumbsSection, LinesBecomeATimelineNewestLast) {
  const json record = Record({{"breadcrumbs", "2026-12-18T09:00:00.000Z\tui\topen\n"
                                              "2026-12-18T09:00:01.500Z\tnet\tGET /a\tb\n"}});
  const json breadcrumbs = BreadcrumbsJson(record);
  ASSERT_EQ(breadcrumbs.size(), 2u);
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(breadcrumbs[0], (json{{"time", "2026-12-18T09:00:00.000Z"}, {"category", "ui"}, {"message", "open"}}));
  // The third tab of the line belongs to the message.
  EXPECT_EQ(breadcrumbs[1]["message"], "GET /a\tb");
  const std::string html = BreadcrumbsHtml(record);
  EXPECT_LT(html.find("open"), html.find("GET /a"));
}

TEST(BreadcrumbsSection, HostileOrOddAnnotations) {
  const std::string hostile = "<script>alert(1)</script>";
  const struct {
    const char* name;
    json record;
    std::size_t count;
  } cases[] = {
      {"no annotations", json::object(), 0},
      {"not an object", json::array(), 0},
      {"not a string", Record({{"breadcrumbs", 5}}), 0},
      {"no tabs", Record({{"breadcrumbs", hostile}}), 1},
      {"hostile fields", Record({{"breadcrumbs", hostile + "\t" + hostile + "\t" + hostile}}), 1},
      {"too many lines", Record({{"breadcrumbs", [] {
                                    // 1000 well-formed lines, of which only kMaxBreadcrumbs may
                                    // come back.
                                    std::string text;
                                    for (int i = 0; i < 1000; ++i) text += "t\tc\tm\n";
                                    return text;
                                  }()}}),
       kMaxBreadcrumbs},
      {"note only", Record({{"breadcrumbs_note", hostile}}), 0},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(BreadcrumbsJson(item.record).size(), item.count);
    const std::string html = BreadcrumbsHtml(item.record);
    // The raw script tag must not appear, whichever field carried it.
    EXPECT_EQ(html.find(hostile), std::string::npos) << html;
  }
  EXPECT_EQ(BreadcrumbsHtml(json::object()), "");
  // Shows that the note is displayed in escaped form, since leaving it out would also pass the
  // check in the loop.
  EXPECT_NE(BreadcrumbsHtml(Record({{"breadcrumbs_note", hostile}})).find(HtmlEscape(hostile)), std::string::npos);
}

}  // namespace
}  // namespace zq::collector
