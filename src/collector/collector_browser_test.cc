// The collector's pages as a person sees them: loaded by headless Chromium
// (Debian's chromium, installed by scripts/setup) from a real collector on
// loopback, fed real crashes of the demo walked with real symbol files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// With --fail, curl prints no body for an HTTP error status, so the caller gets an empty string
// instead of an error page.
std::string Get(const std::string& url) {
  test::ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  options.arguments = {options.program, "-sS", "--fail", url};
  return test::RunChildProcess(options).standard_output;
}

// Writes the symbol file of |binary| (Breakpad's dump_syms) into the symbol
// layout under |symbols|.
void StoreSymbols(const fs::path& binary, const fs::path& symbols) {
  test::ChildProcessOptions options;
  options.program = test::MinidumpToolPath("dump_syms");
  options.arguments = {options.program, binary.string()};
  const auto result = test::RunChildProcess(options);
  ASSERT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  std::smatch module;
  ASSERT_TRUE(std::regex_search(result.standard_output, module,
                                std::regex("^MODULE \\S+ \\S+ ([0-9A-F]+) (\\S+)\n")));
  const fs::path folder = symbols / module[2].str() / module[1].str();
  fs::create_directories(folder);
  std::ofstream(folder / (module[2].str() + ".sym")) << result.standard_output;
}

TEST(CollectorInBrowser, GroupsStacksAndHostileTextAsAPersonSeesThem) {
  ASSERT_TRUE(fs::exists(test::kChromium)) << "no " << test::kChromium << ": run scripts/setup";
  test::ScopedTempDir root;
  const fs::path storage = root.path() / "storage";
  const fs::path symbols = root.path() / "symbols";
  StoreSymbols(test::ProgramPath("zq_crash_demo"), symbols);
  test::CollectorProcess collector({"--port", "0", "--storage", storage.string(), "--symbols", symbols.string()});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  const std::string url = "http://127.0.0.1:" + std::to_string(collector.Port());

  const fs::path dump = test::CaptureDemoCrash(root.path() / "crash", "segv");
  ASSERT_FALSE(dump.empty());
  const std::string hostile = "<img src=x onerror=\"document.title='owned'\">";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    test::ChildProcessOptions upload;
    upload.program = "/usr/bin/curl";
    upload.arguments = {upload.program, "-sS", "--fail", "-F", "ptype=renderer", "--form-string", "note=" + hostile,
                        "-F", "upload_file_minidump=@" + dump.string(), url + "/submit"};
    ids.push_back(test::RunChildProcess(upload).standard_output);
    ASSERT_EQ(ids.back().size(), 32u) << ids.back();
  }
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_NE(collector.ReadWalkLine().find(" walked: "), std::string::npos);

  // The crashed frame's function, as the symbols name it.
  const auto report = nlohmann::json::parse(Get(url + "/reports/" + ids[0] + ".json"));
  const auto& frames = report["stacks"]["threads"][0]["frames"];
  std::string function;
  for (const auto& frame : frames) {
    if (frame.contains("function") && frame.value("module", "") == "zq_crash_demo") {
      function = frame["function"];
      break;
    }
  }
  ASSERT_FALSE(function.empty()) << report["stacks"].dump().substr(0, 2000);

  const fs::path profile = root.path() / "browser";
  const std::string list = test::LoadInBrowser(profile, url + "/");
  EXPECT_NE(list.find("<title>Crash groups</title>"), std::string::npos) << list.substr(0, 2000);
  EXPECT_NE(list.find("3 report(s) in 1 group(s)"), std::string::npos) << list.substr(0, 3000);
  EXPECT_NE(list.find("<td class=\"n\">3</td>"), std::string::npos);
  EXPECT_NE(list.find(report["report"]["signature"].get<std::string>().substr(0, 20)), std::string::npos);

  const std::string page = test::LoadInBrowser(profile, url + "/reports/" + ids[0]);
  // In the crashed thread's table, before any other thread.
  const auto crashed = page.find("Crashed thread");
  ASSERT_NE(crashed, std::string::npos) << page.substr(0, 3000);
  std::string escaped_function = function;
  for (const auto& [raw, entity] : std::vector<std::pair<std::string, std::string>>{{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}}) {
    for (auto at = escaped_function.find(raw); at != std::string::npos; at = escaped_function.find(raw, at + entity.size())) {
      escaped_function.replace(at, raw.size(), entity);
    }
  }
  EXPECT_NE(page.find(escaped_function, crashed), std::string::npos) << function;
  // The hostile annotation is text on the page, not an element, and ran nothing.
  EXPECT_NE(page.find("&lt;img src=x onerror=\"document.title='owned'\"&gt;"), std::string::npos) << page.substr(0, 5000);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("owned</title>"), std::string::npos);
}

}  // namespace
}  // namespace zq
