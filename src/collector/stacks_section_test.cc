#include "collector/stacks_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "collector/cut_text.h"
#include "collector/html_page.h"

namespace zq::collector {
namespace {

using nlohmann::json;

StacksSection Read(const std::string& text) {
  std::istringstream in(text);
  return ReadStacksSection(in, "/reports/x.json");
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
  const json stacks = {{"status", "walked"}, {"symbols", true}, {"truncated", false},
                       {"crash", {{"address", "0xdead"}, {"reason", "SIGSEGV"}}}, {"threads", threads}};
  const StacksSection section = Read(stacks.dump());

  ASSERT_TRUE(section.read);
  EXPECT_EQ(section.status, "walked");
  EXPECT_EQ(section.address, "0xdead");
  EXPECT_LE(section.html.size(), kMaxCrashedThreadHtmlBytes + kMaxOtherThreadsHtmlBytes + 4096);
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
