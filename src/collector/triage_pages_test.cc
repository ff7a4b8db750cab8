#include "collector/report_page.h"

#include <gtest/gtest.h>

namespace zq::collector {
namespace {

TEST(ReportPage, EscapesEveryValueShown) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  const std::vector<nlohmann::json> records = {
      {{"id", "<id>"},
       {"received_time", "<t>"},
       {"remote_address", "<r>"},
       {"dump_size", 12},
       {"query", {{"<q>", "<v>"}}},
       {"annotations", nlohmann::json::object()},
       {"crash", {{"reason", "<reason>"}, {"address", "0x10"}, {"module", "/a/<m>"},
                  {"module_offset", "0x1"}, {"thread_id", 7}}}},
      {{"id", "b"}, {"crash", {{"error", "not a <minidump>"}}}},
  };
  const std::string page = RenderReportList(records, "/dir/<x>");
  EXPECT_NE(page.find("2 report(s) in /dir/&lt;x&gt;"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/reports/&lt;id&gt;\">"), std::string::npos);
  EXPECT_NE(page.find("<b>&lt;reason&gt;</b><br>at 0x10<br>in /a/&lt;m&gt; + 0x1"), std::string::npos);
  EXPECT_NE(page.find("<dt>&lt;q&gt;</dt><dd>&lt;v&gt;</dd>"), std::string::npos);
  EXPECT_NE(page.find("no summary: not a &lt;minidump&gt;"), std::string::npos);
  for (const char* raw : {"<id>", "<t>", "<r>", "<q>", "<v>", "<reason>", "<m>", "<minidump>", "<x>"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
}

}  // namespace
}  // namespace zq::collector
