// The configuration tool as a process: round trips, show with both copies,
// usage and failure exit codes.
#include "tools/zq_crash_config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Runs the tool as a child process and returns its exit code and both output streams. The program
// path goes in front of the arguments because ConfigToolMain counts argument 0 as the program. A
// failed start or a timeout is recorded as a non-fatal failure, so the result still comes back to
// the caller.
test::ChildProcessResult RunTool(std::vector<std::string> arguments) {
  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_config");
  arguments.insert(arguments.begin(), options.program);
  options.arguments = std::move(arguments);
  auto result = test::RunChildProcess(options);
  EXPECT_TRUE(result.started && !result.timed_out);
  return result;
}

TEST(ConfigTool, EncryptThenDecryptRoundTrips) {
  test::ScopedTempDir dir;
  // The comment line and the two-byte UTF-8 letter show that encrypt keeps the text byte for byte:
  // decrypt has to return both, not a reformatted document.
  const std::string json = "// comment\n{\"zq_crash_reporter\":{\"app_name\":\"Caf\xC3\xA9\"}}";
  test::WriteFileOrFail(dir.path() / "in.json", json);
  auto result = RunTool({"encrypt", dir.Child("in.json"), "-o", dir.Child("config.dat")});
  ASSERT_EQ(result.exit_code, kToolOk) << result.standard_error;
  const std::string file = test::ReadFileOrEmpty(dir.path() / "config.dat");
  // An AES block is 16 bytes, or 32 hex digits, so whole blocks give a multiple of 32. A missing
  // or empty file would pass this check and the next one too; the decrypt step below is what
  // catches that.
  EXPECT_EQ(file.size() % 32, 0u);
  EXPECT_EQ(file.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "no line end: " << file;

  result = RunTool({"decrypt", dir.Child("config.dat")});
  EXPECT_EQ(result.exit_code, kToolOk);
  EXPECT_EQ(result.standard_output, json);

  result = RunTool({"show", dir.Child("config.dat")});
  EXPECT_EQ(result.exit_code, kToolOk);
  // The input has no space after the colon, so this form can only come from show printing the
  // settings it parsed, not from the decrypted text.
  EXPECT_NE(result.standard_output.find("\"app_name\": \"Caf\xC3\xA9\""), std::string::npos)
      << result.standard_output;
}

TEST(ConfigTool, ShowMergesTheTwoCopies) {
  test::ScopedTempDir dir;
  // ASSERT_EQ returns from the lambda only, not from the test, so after a failed encrypt the test
  // goes on and the later checks fail as well.
  const auto encrypt = [&](std::string_view json, const std::string& out) {
    test::WriteFileOrFail(dir.path() / "tmp.json", json);
    ASSERT_EQ(RunTool({"encrypt", dir.Child("tmp.json"), "-o", out}).exit_code, kToolOk);
  };
  // The second copy belongs in a folder named after the app_name of the first, here MyApp.
  // Changing the name in one place only would leave the user's copy unfound.
  std::filesystem::create_directories(dir.path() / "install");
  std::filesystem::create_directories(dir.path() / "roaming" / "MyApp");
  encrypt(R"({"zq_crash_reporter":{"app_name":"MyApp","guid":"first","host":"h1"}})",
          dir.Child("install/zq_crash_reporter_config.dat"));
  encrypt(R"({"zq_crash_reporter":{"host":"h2"}})",
          dir.Child("roaming/MyApp/zq_crash_reporter_config.dat"));
  const auto result =
      RunTool({"show", "--exe-dir", dir.Child("install"), "--app-data", dir.Child("roaming")});
  EXPECT_EQ(result.exit_code, kToolOk) << result.standard_error;
  // One key for each side of the merge: guid stands only in the install copy and must survive,
  // while host stands in both, and the user-data value h2 must replace h1.
  EXPECT_NE(result.standard_output.find("\"guid\": \"first\""), std::string::npos);
  EXPECT_NE(result.standard_output.find("\"host\": \"h2\""), std::string::npos)
      << result.standard_output;
}

TEST(ConfigTool, BadInputGivesAClearErrorAndExitCode) {
  test::ScopedTempDir dir;
  test::WriteFileOrFail(dir.path() / "list.json", "[1]");
  test::WriteFileOrFail(dir.path() / "comma.json", "{\"a\":1,}");
  test::WriteFileOrFail(dir.path() / "bad.dat", "abc\n");
  // One command line with the exit code and a fragment of the message it must give. Command line
  // mistakes expect kToolUsage, unusable files kToolFailed.
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string error_part;
  } cases[] = {
      {{}, kToolUsage, "usage:"},
      {{"frobnicate"}, kToolUsage, "unknown command"},
      {{"decrypt"}, kToolUsage, "decrypt takes one file"},
      {{"encrypt", dir.Child("list.json")}, kToolFailed, "must be an object"},
      {{"encrypt", dir.Child("comma.json")}, kToolFailed, "trailing comma"},
      {{"encrypt", dir.Child("missing.json")}, kToolFailed, "cannot read"},
      {{"decrypt", dir.Child("bad.dat")}, kToolFailed, "not hexadecimal"},
      {{"show", dir.Child("bad.dat")}, kToolFailed, "not hexadecimal"},
      {{"show", dir.Child("missing.dat")}, kToolFailed, "does not exist"},
      {{"show", "--bogus"}, kToolUsage, "unknown option"},
  };
  for (const auto& c : cases) {
    const auto result = RunTool(c.arguments);
    // The first case has no arguments at all, so element 0 may be read only after the check for
    // empty.
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(result.exit_code, c.exit_code) << label;
    EXPECT_NE(result.standard_error.find(c.error_part), std::string::npos)
        << label << ": " << result.standard_error;
    // One clear line of the tool's own, whatever went wrong (the library's
    // severity lines, "[...] ...", may come before it).
    int own_lines = 0;
    std::istringstream lines(result.standard_error);
    // getline drops the line end, so a message with one final newline counts as one line. A blank
    // line would count as the tool's own, since it does not start with a bracket.
    for (std::string line; std::getline(lines, line);) own_lines += line.starts_with("[") ? 0 : 1;
    EXPECT_EQ(own_lines, 1) << label << ": " << result.standard_error;
  }
  const auto version = RunTool({"--version"});
  EXPECT_EQ(version.exit_code, kToolOk);
  // ZQ_VERSION is joined to its neighbours by the preprocessor and compiler, so it has to be a
  // macro for a string literal. The exact comparison also fails if a carriage return slips into
  // the output.
  EXPECT_EQ(version.standard_output, "zq_crash_config " ZQ_VERSION "\n");
  const auto help = RunTool({"--help"});
  EXPECT_EQ(help.exit_code, kToolOk);
  EXPECT_NE(help.standard_output.find("encrypt"), std::string::npos);
}

// encrypt checks the section against the record's own field table: one line
// per setting the reporter would not take, warnings that --strict makes
// errors (exit 1, nothing written).
TEST(ConfigTool, EncryptWarnsOfSettingsTheReporterWouldNotTake) {
  test::ScopedTempDir dir;
  struct Case {
    const char* json;
    std::vector<std::string> problems;  // "path: what", in the tool's order
  } cases[] = {
      {R"({"zq_crash_reporter":{"app_name":"A","crashpad_server_url":"https://h/submit",
           "crash_context":{"k":"v"},"max_dump_dir_mib":512,"check_md5_ignore_dirs":["logs"]},
          "app_own_section":{"x":1}})",
       {}},
      {R"({"zq_crash_reporter":{"app_nmae":"A"}})", {"zq_crash_reporter.app_nmae: unknown key"}},
      {R"({"zq_crash_reporter":{"crashpad_server_url":8723}})",
       {"zq_crash_reporter.crashpad_server_url: a number where text (an http:// or https:// URL) belongs"}},
      {R"({"zq_crash_reporter":{"crashpad_server_url":"127.0.0.1:8723/submit"}})",
       {"zq_crash_reporter.crashpad_server_url: not an http:// or https:// URL"}},
      {R"({"zq_crash_reporter":{"max_dump_age_days":"30","debug":1,"app_id":4.5}})",
       {"zq_crash_reporter.app_id: a number that is not an integer of 32 bits where an integer belongs",
        "zq_crash_reporter.debug: a number where true/false belongs",
        "zq_crash_reporter.max_dump_age_days: text where an integer belongs"}},
      {R"({"zq_crash_reporter":{"crash_context":{"n":3},"critical_file_extension":["dll",7],"x y":0}})",
       {"zq_crash_reporter.crash_context.n: a number where text belongs",
        "zq_crash_reporter.critical_file_extension[1]: a number where text belongs",
        "zq_crash_reporter[\"x y\"]: unknown key"}},
      {R"({"zq_crash_reporte":{"app_name":"A"}})", {"zq_crash_reporter: missing: the reporter keeps its defaults"}},
  };
  // Each case runs twice on the same input, first without and then with --strict, so the two runs
  // must differ only in the prefix of the lines, the exit code and the output file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    test::WriteFileOrFail(dir.path() / "in.json", c.json);
    for (const bool strict : {false, true}) {
      // Without this, the file written by the lenient run would still be there and make the strict
      // run look as if it had written one.
      std::filesystem::remove(dir.path() / "out.dat");
      std::vector<std::string> arguments = {"encrypt", dir.Child("in.json"), "-o", dir.Child("out.dat")};
      // Position 1 is right behind the command: encrypt --strict in.json -o out.dat.
      if (strict) arguments.insert(arguments.begin() + 1, "--strict");
      const auto result = RunTool(arguments);
      std::string expected;
      // The whole error text is compared, so a missing, extra or reordered line fails, and a case
      // without problems demands silence. The order is not that of the JSON text: the case that
      // lists max_dump_age_days, debug, app_id expects app_id first and max_dump_age_days last.
      for (const std::string& problem : c.problems) {
        expected += (strict ? "error: " : "warning: ") + problem + "\n";
      }
      std::string shown = result.standard_error;
      std::erase(shown, '\r');  // Windows writes text lines with CR LF
      EXPECT_EQ(shown, expected) << "strict " << strict;
      // Only the two together refuse the input: --strict with no problems still writes the file,
      // and problems without --strict still end with exit code 0.
      const bool refused = strict && !c.problems.empty();
      EXPECT_EQ(result.exit_code, refused ? kToolFailed : kToolOk) << "strict " << strict;
      EXPECT_EQ(std::filesystem::exists(dir.path() / "out.dat"), !refused) << "strict " << strict;
    }
  }
}

}  // namespace
}  // namespace zq
