// The list of groups filtered and sorted as a person uses it: headless
// Chromium loads the real collector's list with a filter in its URL, fed
// real crashes of the demo in several versions: the form keeps the filter,
// each group shows its daily trend as an inline SVG, and the groups that are
// new or came back are marked.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/headless_browser_linux.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

std::string Curl(std::vector<std::string> arguments) {
  test::ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  arguments.insert(arguments.begin(), {options.program, "-sS"});
  options.arguments = arguments;
  return test::RunChildProcess(options).standard_output;
}

// How often |needle| occurs in |text|.
int Occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(CollectorFilterInBrowser, FilteredListKeepsItsFormAndShowsTrendsAndMarks) {
  test::ScopedTempDir root;
  test::CollectorProcess collector(
      {"--port", "0", "--storage", root.Child("storage"), "--stackwalk", "none"});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  const std::string url = "http://127.0.0.1:" + std::to_string(collector.Port());
  // segv in 1.0 and again in 1.2, abort in 1.1 only, fpe first in 1.2.
  const struct {
    const char* kind;
    std::vector<const char*> versions;
  } crashes[] = {{"segv", {"1.0", "1.2"}}, {"abort", {"1.1"}}, {"fpe", {"1.2", "1.2"}}};
  for (const auto& crash : crashes) {
    const fs::path dump = test::CaptureDemoCrash(root.path() / crash.kind, crash.kind);
    ASSERT_FALSE(dump.empty());
    for (const char* version : crash.versions) {
      Curl({"-F", "prod=Zq <App>", "-F", std::string("ver=") + version, "-F",
            "upload_file_minidump=@" + dump.string(), url + "/submit"});
    }
  }
  const nlohmann::json all = nlohmann::json::parse(Curl({url + "/groups.json"}));
  ASSERT_EQ(all["groups"].size(), 3u) << all.dump();

  const std::string dom = test::LoadInBrowser(root.path() / "profile", url + "/?product=Zq+%3CApp%3E&sort=count");
  EXPECT_NE(dom.find("value=\"Zq &lt;App&gt;\""), std::string::npos) << "the form keeps the product, escaped";
  EXPECT_NE(dom.find("<option value=\"count\" selected=\"\">"), std::string::npos);
  EXPECT_NE(dom.find("5 report(s) in 3 group(s) match."), std::string::npos) << dom.substr(dom.find("<h1>"), 6000);
  // Sorted by count: the two-report groups first.
  const std::size_t abort_row = dom.find("<td>SIGABRT</td>");
  ASSERT_NE(abort_row, std::string::npos);
  std::smatch count;
  const std::string first_row = dom.substr(dom.find("<tr><td>"), 2000);
  EXPECT_TRUE(std::regex_search(first_row, count, std::regex("<td class=\"n\">2 of 2</td>"))) << first_row;
  EXPECT_GT(abort_row, dom.find("<tr><td>")) << "the one-report group comes last";

  // Each row has its trend: today's bar holds every report.
  EXPECT_EQ(Occurrences(dom, "<svg class=\"trend\""), 3);
  EXPECT_NE(dom.find("<title>2 report(s) in the 30 days to "), std::string::npos);
  EXPECT_NE(dom.find("<rect x=\"87\" y=\"1\" width=\"2\" height=\"18\""), std::string::npos) << "today's bar";

  // fpe appears first in 1.2, the newest version: new. segv was in 1.0, not
  // in 1.1, and is back in 1.2: regressed. abort is neither.
  const nlohmann::json groups = nlohmann::json::parse(Curl({url + "/groups.json?product=Zq%20%3CApp%3E"}));
  int marked_new = 0, marked_regressed = 0;
  for (const auto& group : groups["groups"]) {
    marked_new += group["new"].get<bool>();
    marked_regressed += group["regressed"].get<bool>();
    EXPECT_EQ(group["daily"].size(), 30u);
  }
  EXPECT_EQ(marked_new, 1);
  EXPECT_EQ(marked_regressed, 1);
  EXPECT_EQ(Occurrences(dom, "class=\"mark new\""), 1);
  EXPECT_EQ(Occurrences(dom, "class=\"mark regressed\""), 1);
  EXPECT_EQ(dom.find("<App>"), std::string::npos) << "client text is escaped";

  // A filter that is not one, and a group that is not there, say so.
  const std::string bad = test::LoadInBrowser(root.path() / "profile", url + "/?from=2026-02-30");
  EXPECT_NE(bad.find("<h1>Bad filter</h1>"), std::string::npos) << bad.substr(0, 2000);
  EXPECT_NE(bad.find("from is not a date (YYYY-MM-DD)"), std::string::npos);
  EXPECT_NE(test::LoadInBrowser(root.path() / "profile", url + "/groups/0123456789abcdef").find("No group 0123456789abcdef is held"),
            std::string::npos);
  EXPECT_EQ(Curl({url + "/groups.json?sort=bogus"}), "{\"error\":\"sort is one of last_seen, count and first_seen\"}");
  EXPECT_NE(Curl({"-w", "%{http_code}", url + "/reports/0123456789abcdef0123456789abcdef.json"}).find("404"),
            std::string::npos);
}

}  // namespace
}  // namespace zq
