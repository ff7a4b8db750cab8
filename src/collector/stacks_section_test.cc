#include "collector/stacks_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/cut_text.h"
#include "collector/html_page.h"
#include "collector/stack_walk.h"

namespace zq::collector {
namespace {

using nlohmann::json;

StacksSection Read(const std::string& text, const SymbolsHeld& symbols_held = nullptr) {
  std::istringstream in(text);
  return ReadStacksSection(in, "/reports/x.json", symbols_held);
}

// The HTML from |at| to the end of the table that follows it.
std::string TableAt(const std::string& html, std::size_t at) {
  if (at == std::string::npos) return {};
  const auto end = html.find("</table>", at);
  return html.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The longest run of |c| in |text|.
std::size_t LongestRun(const std::string& text, char c) {
  std::size_t longest = 0, run = 0;
  for (const char d : text) longest = std::max(longest, run = d == c ? run + 1 : 0);
  return longest;
}

json Frames(std::size_t count, const std::string& function, const std::string& file) {
  json frames = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back({{"function", function}, {"file", file}, {"line", 7}, {"module", "app"},
                      {"offset", "0x10"}, {"trust", "cfi"}});
  }
  return frames;
}

TEST(StacksSection, WhateverTheFileHoldsThePageStaysBoundedAndSaysWhatItLeavesOut) {
  // 299 threads of long names (quotes escape to six bytes each), then the
  // crashed thread, last, with more frames than a page shows.
  json threads = json::array();
  for (int i = 0; i < 299; ++i) {
    threads.push_back({{"index", i}, {"crashed", false},
                       {"frames", Frames(3, std::string(2000, 'y'), std::string(2000, '"'))}});
  }
  threads.push_back({{"index", 299}, {"crashed", true}, {"frames", Frames(kMaxShownFrames + 72, "Crashed()", "a.cc")}});
  // 300 modules of long names, the main one last.
  json modules = json::array();
  for (int i = 0; i < 300; ++i) {
    modules.push_back({{"code_file", "/lib/m" + std::to_string(i) + std::string(2000, '<')}, {"version", "1"},
                       {"debug_file", "m.so"}, {"debug_id", std::string(2000, 'A')}, {"main", i == 299}});
  }
  const json stacks = {{"status", "walked"}, {"symbols", true}, {"truncated", false}, {"modules", modules},
                       {"crash", {{"address", "0xdead"}, {"reason", "SIGSEGV"}}}, {"threads", threads}};
  std::size_t asked = 0;
  const StacksSection section = Read(stacks.dump(), [&](const std::string&, const std::string&) {
    ++asked;
    return true;
  });

  ASSERT_TRUE(section.read);
  EXPECT_EQ(section.status, "walked");
  EXPECT_EQ(section.address, "0xdead");
  EXPECT_LE(section.html.size(), kMaxCrashedThreadHtmlBytes + kMaxOtherThreadsHtmlBytes + kMaxModulesHtmlBytes + 32768);
  // The main module first, then the first others that fit, the rest
  // counted; few were asked about.
  const auto modules_at = section.html.find("<h2>Modules (300)</h2>");
  ASSERT_NE(modules_at, std::string::npos);
  const auto first_row = section.html.find("<tr><td class=\"mono\" title=\"/lib/m", modules_at);
  EXPECT_EQ(section.html.find("/lib/m299", modules_at), first_row + std::string_view("<tr><td class=\"mono\" title=\"").size());
  std::size_t rows = 0;
  for (auto at = section.html.find("title=\"/lib/m", modules_at); at != std::string::npos; at = section.html.find("title=\"/lib/m", at + 1)) ++rows;
  EXPECT_GT(rows, 1u);
  EXPECT_LT(rows, kMaxShownModules);
  EXPECT_LE(asked, rows + 1);
  EXPECT_NE(section.html.find(std::string(kCutMark) + " " + std::to_string(300 - rows) + " more modules, see the"),
            std::string::npos);
  EXPECT_NE(section.html.find("<h2>Crashed thread (299)</h2>"), std::string::npos);
  EXPECT_NE(section.html.find(std::string(kCutMark) + " 72 more frames, see the <a href=\"/reports/x.json\">JSON</a>"),
            std::string::npos);
  EXPECT_NE(section.html.find("<h2>Other threads (299)</h2>"), std::string::npos);
  // Names are cut, with the mark.
  EXPECT_EQ(LongestRun(section.html, 'y'), kMaxShownTextBytes - kCutMark.size());
  EXPECT_NE(section.html.find(std::string(kMaxShownTextBytes - kCutMark.size(), 'y') + std::string(kCutMark)),
            std::string::npos);
  // The threads left out are counted: shown and left out make 299.
  std::size_t shown = 0;
  for (auto at = section.html.find("<details>"); at != std::string::npos; at = section.html.find("<details>", at + 1)) {
    ++shown;
  }
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, kMaxShownThreads);
  EXPECT_NE(section.html.find(std::string(kCutMark) + " " + std::to_string(299 - shown) + " more threads"),
            std::string::npos);
}

// What minidump_stackwalk says of each frame ("Found by: ..."), by the short
// name the walk keeps; empty: no such line.
const std::map<std::string, std::string> kFoundBy = {
    {"context", "given as instruction pointer in context"}, {"cfi", "call frame info"},
    {"cfi_scan", "call frame info with scanning"}, {"frame_pointer", "previous frame's frame pointer"},
    {"scan", "stack scanning"}, {"inline", "inline record"}};

// Each thread of a walked Windows crash, from minidump_stackwalk's two
// outputs to the page: the frames after the last one found by context, call
// frame info or frame pointer are set apart below the divider when one of
// them was found by scanning, in the stacks file and on the page alike.
TEST(StacksSection, ScannedTailsSetApartAndModulesListedMainFirstWithTheirSymbols) {
  struct Case {
    const char* name;
    std::vector<std::string> trust;
    std::size_t tail;  // the first frame set apart; the frame count when none is
  };
  const std::vector<Case> cases = {
      {"scanned tail (the crashed thread)", {"context", "cfi", "scan", "cfi", "scan", "scan"}, 4},
      {"trusted", {"context", "cfi", "frame_pointer"}, 3},
      {"scanned before trusted", {"context", "scan", "cfi_scan", "cfi", "frame_pointer"}, 5},
      {"only scanned", {"scan", "scan", "cfi_scan"}, 0},
      {"inlined into a scanned frame", {"context", "inline", "cfi", "inline", "scan"}, 3},
      {"inlined frames only", {"context", "inline", "inline"}, 3},
      {"without Found by lines", {"", ""}, 2},
  };
  const std::string hostile = "<img src=x onerror=alert(1)>";
  std::string machine =
      "OS|Windows NT|10.0.19045 \nCPU|amd64|family 6 model 85 stepping 7|8\nCrash|EXCEPTION_ACCESS_VIOLATION_READ|0x0|0\n"
      "Module|C:\\Windows\\System32\\ntdll.dll|10.0.19041.3636|ntdll.pdb|1EB9FACB04EA273BB24BA52C8B6C7C4D1|"
      "0x7ff8|0x7ff9|0\n"
      "Module|C:\\" + hostile + ".dll|" + hostile + "|" + hostile + ".pdb|" + hostile + "|0x1|0x2|0\n"
      "Module|C:\\Program Files\\Demo\\demo.exe|1.2.3.4|demo.pdb|0A1B2C3D4E5F60718293A4B5C6D7E8F901|0x1400|0x1500|1\n";
  std::string readable;
  for (std::size_t t = 0; t < cases.size(); ++t) {
    readable += "Thread " + std::to_string(t) + "\n";
    for (std::size_t f = 0; f < cases[t].trust.size(); ++f) {
      machine += std::to_string(t) + "|" + std::to_string(f) + "|demo.exe|Frame" + std::to_string(f) + "()|||0x" +
                 std::to_string(10 + f) + "\n";
      if (!cases[t].trust[f].empty()) readable += "    Found by: " + kFoundBy.at(cases[t].trust[f]) + "\n";
    }
  }
  const json stacks = ParseStackwalkOutput(machine, readable);
  const auto held = [](const std::string& debug_file, const std::string& debug_id) {
    return debug_file == "demo.pdb" && debug_id == "0A1B2C3D4E5F60718293A4B5C6D7E8F901";
  };
  const StacksSection section = Read(stacks.dump(), held);
  ASSERT_TRUE(section.read);
  EXPECT_EQ(section.os, "Windows NT 10.0.19045 ");
  EXPECT_EQ(section.cpu, "amd64 family 6 model 85 stepping 7");

  for (std::size_t t = 0; t < cases.size(); ++t) {
    const Case& c = cases[t];
    SCOPED_TRACE(c.name);
    const json& frames = stacks["threads"][t]["frames"];
    ASSERT_EQ(frames.size(), c.trust.size());
    const std::string table = TableAt(section.html, section.html.find(t == 0 ? "<h2>Crashed thread (0)</h2>"
                                                                              : "<summary>Thread " + std::to_string(t) + " ("));
    ASSERT_FALSE(table.empty());
    const auto divider = table.find("<tbody class=\"scanned\"><tr class=\"divider\">");
    EXPECT_EQ(divider != std::string::npos, c.tail < c.trust.size());
    EXPECT_EQ(table.find("<tbody"), divider);  // one divider at most
    std::size_t previous = 0;
    for (std::size_t f = 0; f < c.trust.size(); ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(frames[f]["scanned_tail"], f >= c.tail);
      const auto row = table.find("<tr><td class=\"n\">" + std::to_string(f) + "</td>");
      ASSERT_NE(row, std::string::npos);
      EXPECT_GT(row, previous);  // in their order
      previous = row;
      EXPECT_EQ(divider != std::string::npos && row > divider, f >= c.tail);
      // Each keeps how it was found.
      EXPECT_NE(table.find("<td class=\"dim\">" + c.trust[f] + "</td></tr>", row), std::string::npos);
    }
  }

  // The modules: the main one first, each with whether its symbols are held,
  // hostile names as text.
  const std::string modules = TableAt(section.html, section.html.find("<h2>Modules (3)</h2>"));
  ASSERT_FALSE(modules.empty()) << section.html;
  const auto main = modules.find(">demo.exe <span class=\"dim\">(main)</span></td><td class=\"mono\">1.2.3.4</td>"
                                 "<td class=\"mono\">demo.pdb</td><td class=\"mono\">0A1B2C3D4E5F60718293A4B5C6D7E8F901"
                                 "</td><td>yes</td></tr>");
  const auto ntdll = modules.find(">ntdll.dll</td><td class=\"mono\">10.0.19041.3636</td>");
  const auto crafted = modules.find(">" + HtmlEscape(hostile) + ".dll</td><td class=\"mono\">" + HtmlEscape(hostile));
  ASSERT_NE(main, std::string::npos) << modules;
  ASSERT_NE(ntdll, std::string::npos) << modules;
  ASSERT_NE(crafted, std::string::npos) << modules;
  EXPECT_LT(main, ntdll);
  EXPECT_LT(ntdll, crafted);
  EXPECT_NE(modules.find("</td><td class=\"warn\">no</td></tr>", ntdll), std::string::npos);
  EXPECT_EQ(section.html.find(hostile), std::string::npos);
  EXPECT_EQ(section.html.find(" more module"), std::string::npos);
  // Without a store to ask, nothing is claimed.
  EXPECT_NE(Read(stacks.dump()).html.find("<td class=\"dim\">unknown</td></tr>"), std::string::npos);
}

TEST(StacksSection, NotWalkedAndDamagedFiles) {
  const StacksSection failed = Read(json({{"status", "failed"}, {"why", "exit code 1"}}).dump());
  EXPECT_TRUE(failed.read);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.why, "exit code 1");

  const std::string deep = "{\"threads\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& damaged : {std::string("{\"status\":\"walked\",\"threads\":["), std::string("[1,2]"),
                                     std::string("{\"status\":\"walked\"} x"), std::string()}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(Read(damaged).read);
  }
  const StacksSection nested = Read(deep);
  EXPECT_TRUE(nested.read);
  EXPECT_EQ(nested.status, "");
}

}  // namespace
}  // namespace zq::collector
