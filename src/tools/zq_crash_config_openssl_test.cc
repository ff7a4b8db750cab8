// Files made with the openssl command line, placed beside the reporter and
// in the user-data folder, as the tool and the reporter see them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Writes the openssl encryption of |json| as lower-case hex text to |out|.
void OpensslConfigFile(const test::ScopedTempDir& dir, std::string_view json, const std::string& out) {
  test::WriteFileOrFail(dir.path() / "plain.json", json);
  // 5175...78 and 3966...38 are the hex forms of the default key and IV.
  const std::string command =
      "openssl enc -aes-128-cbc -K 5175696c6c4d6172734f726269746178 -iv "
      "39663065376431633362356132653438 -in '" + dir.Child("plain.json") +
      "' | od -An -v -tx1 | tr -d ' \\n' > '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(ConfigToolOpenssl, ShowsTheMergedSettingsOfOpensslFiles) {
  test::ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "install");
  std::filesystem::create_directories(dir.path() / "roaming" / "MyApp");
  OpensslConfigFile(dir, R"({"zq_crash_reporter":{"app_name":"MyApp","app_id":7,
      "crash_context":{"a":"1","b":"1"},"critical_file_extension":["exe","dll"],"guid":"g1"}})",
                    dir.Child("install/zq_crash_reporter_config.dat"));
  OpensslConfigFile(dir, R"({"zq_crash_reporter":{"crash_context":{"b":"2"},
      "critical_file_extension":["node"],"app_id":8}})",
                    dir.Child("roaming/MyApp/zq_crash_reporter_config.dat"));

  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_config");
  options.arguments = {options.program, "show", "--exe-dir", dir.Child("install"), "--app-data",
                       dir.Child("roaming")};
  const auto result = test::RunChildProcess(options);
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  const std::string& out = result.standard_output;
  EXPECT_NE(out.find("\"app_id\": 8"), std::string::npos) << out;
  EXPECT_NE(out.find("\"guid\": \"g1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"a\": \"1\",\n    \"b\": \"2\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"critical_file_extension\": [\n    \"node\"\n  ]"), std::string::npos) << out;
}

}  // namespace
}  // namespace zq
