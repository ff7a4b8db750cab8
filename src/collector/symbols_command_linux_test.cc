// zq_crash_symbols against the real collector: a release folder with the
// demo, the monitoring library, a symbol file, a damaged binary and files
// that are no binaries; then again, when everything is there. And the
// collector's check of which modules it lacks, asked by curl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "symbols-token-0123456789abcdef";

void WritePrivate(const fs::path& path, const std::string& content) {
  test::WriteFileOrFail(path, content);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

test::ChildProcessResult RunProgram(const std::string& program, std::vector<std::string> arguments) {
  test::ChildProcessOptions options;
  options.program = program;
  arguments.insert(arguments.begin(), program);
  options.arguments = arguments;
  options.timeout_ms = 120000;
  return test::RunChildProcess(options);
}

// The MODULE line of |binary| as zq_dump_syms writes it.
std::string ModuleLine(const std::string& binary) {
  const auto result = RunProgram(test::ProgramPath("zq_dump_syms"), {"-i", "-q", binary});
  return result.standard_output.substr(0, result.standard_output.find('\n'));
}

class SymbolsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePrivate(root_.path() / "tokens", std::string("ci symbols ") + kToken + "\nteam read,upload "
                                              "read-token-0123456789abcdef\n");
    WritePrivate(root_.path() / "token", std::string(kToken) + "\n");
    collector_.emplace(std::vector<std::string>{"--port", "0", "--storage", root_.Child("storage"), "--stackwalk",
                                                "none", "--tokens", root_.Child("tokens")});
    ASSERT_GT(collector_->Port(), 0) << collector_->first_line();
    url_ = "http://127.0.0.1:" + std::to_string(collector_->Port());
  }

  test::ChildProcessResult Upload(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"upload", "--url", url_});
    return RunProgram(test::ProgramPath("zq_crash_symbols"), arguments);
  }

  fs::path Stored(const std::string& module_line) const {
    // MODULE <os> <arch> <id> <file>
    std::istringstream words(module_line);
    std::string word, os, arch, id, file;
    words >> word >> os >> arch >> id >> file;
    return root_.path() / "storage" / "symbols" / file / id / (file + ".sym");
  }

  test::ScopedTempDir root_;
  std::optional<test::CollectorProcess> collector_;
  std::string url_;
};

TEST_F(SymbolsCommandTest, UploadsWhatTheCollectorLacksOnceAndSaysWhatFailed) {
  const fs::path release = root_.path() / "release";
  fs::create_directories(release / "lib");
  fs::copy_file(test::ProgramPath("zq_crash_demo"), release / "zq_crash_demo");
  fs::copy_file(test::BinDir() + "/libquarlin.so", release / "lib" / "libquarlin.so");
  // A symbol file made beforehand, sent as it is.
  const auto config_symbols = RunProgram(test::ProgramPath("zq_dump_syms"), {"-q", test::ProgramPath("zq_crash_config")});
  ASSERT_EQ(config_symbols.exit_code, 0);
  test::WriteFileOrFail(release / "zq_crash_config.sym", config_symbols.standard_output);
  // What is no binary is passed over; a binary cut short fails alone.
  test::WriteFileOrFail(release / "README.txt", "not a binary\n");
  const std::string demo = test::ReadFileOrEmpty(test::ProgramPath("zq_crash_demo"));
  test::WriteFileOrFail(release / "damaged.so", demo.substr(0, 200));
  fs::create_directory_symlink("/usr/lib", release / "system");

  auto result = Upload({"--token-file", root_.Child("token"), release.string()});
  EXPECT_EQ(result.exit_code, 1) << result.standard_output << result.standard_error;
  EXPECT_NE(result.standard_output.find("zq_crash_symbols: 3 modules: 3 uploaded, 0 already there, 1 failed "
                                        "(1 other files skipped)\n"),
            std::string::npos)
      << result.standard_output;
  EXPECT_NE(result.standard_output.find("[3/3] "), std::string::npos) << result.standard_output;
  EXPECT_NE(result.standard_error.find(release.string() + "/damaged.so: zq_dump_syms: exit code 1"),
            std::string::npos)
      << result.standard_error;
  const std::string demo_module = ModuleLine((release / "zq_crash_demo").string());
  const std::string library_module = ModuleLine((release / "lib" / "libquarlin.so").string());
  for (const std::string& module : {demo_module, library_module}) {
    const std::string stored = test::ReadFileOrEmpty(Stored(module));
    EXPECT_EQ(stored.substr(0, stored.find('\n')), module);
    EXPECT_NE(stored.find("\nFUNC "), std::string::npos) << "the whole file, not its header";
  }
  EXPECT_EQ(test::ReadFileOrEmpty(Stored(config_symbols.standard_output.substr(
                0, config_symbols.standard_output.find('\n')))),
            config_symbols.standard_output);

  fs::remove(release / "damaged.so");
  result = Upload({"--token-file=" + root_.Child("token"), release.string()});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_NE(result.standard_output.find("3 modules: 0 uploaded, 3 already there, 0 failed"), std::string::npos)
      << result.standard_output;
}

TEST_F(SymbolsCommandTest, RefusalsSayWhy) {
  WritePrivate(root_.path() / "read_token", "read-token-0123456789abcdef");
  test::WriteFileOrFail(root_.path() / "open_token", kToken);
  fs::permissions(root_.path() / "open_token", fs::perms::owner_read | fs::perms::others_read,
                  fs::perm_options::replace);
  const std::string demo = test::ProgramPath("zq_crash_demo");
  const struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string error;
  } cases[] = {
      {{demo}, 1, "which symbols it lacks: HTTP 401: a token is needed"},
      {{"--token-file", root_.Child("read_token"), demo}, 1, "HTTP 403: the token of team does not grant symbols"},
      {{"--token-file", root_.Child("open_token"), demo}, 2, "may be read by others: chmod 600 it"},
      {{"--token-file", root_.Child("token"), root_.Child("nothing")}, 1, "nothing: no such file or folder"},
      {{"--token-file", root_.Child("token"), root_.Child("tokens")}, 1,
       "neither an ELF executable or shared object, a PE image nor a symbol file"},
      {{"--max-symbol-mib", "0", demo}, 2, "--max-symbol-mib 0 is not a number of MiB"},
      {{}, 2, "no file or folder to upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto result = Upload(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.standard_output;
    EXPECT_NE(result.standard_error.find(c.error), std::string::npos) << result.standard_error;
    EXPECT_EQ(result.standard_error.find(kToken), std::string::npos);
  }
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"download", "--url", url_, demo}, {"upload", "--url", "ftp://h", demo}}) {
    const auto result = RunProgram(test::ProgramPath("zq_crash_symbols"), arguments);
    EXPECT_EQ(result.exit_code, 2) << result.standard_error;
  }
}

TEST_F(SymbolsCommandTest, CollectorNamesTheModulesItLacks) {
  const std::string demo_module = ModuleLine(test::ProgramPath("zq_crash_demo"));
  ASSERT_EQ(Upload({"--token-file", root_.Child("token"), test::ProgramPath("zq_crash_demo")}).exit_code, 0);
  const std::string demo = demo_module.substr(demo_module.find(' ', demo_module.find(' ', 7) + 1) + 1);
  const auto check = [&](const std::string& body) {
    WritePrivate(root_.path() / "body", body);
    const auto result = RunProgram("/usr/bin/curl", {"-sS", "-w", "\n%{http_code}", "-H", std::string("Authorization: Bearer ") + kToken,
                                              "--data-binary", "@" + root_.Child("body"), url_ + "/symbols/missing"});
    return result.standard_output;
  };
  const std::string absent = "0123456789ABCDEF0123456789ABCDEF1 other module.pdb";
  EXPECT_EQ(check(demo + "\n" + absent + "\r\n\n"), absent + "\r\n\n200");
  EXPECT_EQ(check(""), "\n200");
  EXPECT_NE(check(demo + "\nnot-hex name\n").find("line 2 names no module"), std::string::npos);
  EXPECT_NE(check("ABC ../../etc\n").find("400"), std::string::npos);
  std::string many;
  for (int i = 0; i < 100001; ++i) many += "ABC m\n";
  const std::string refused = check(many);
  EXPECT_NE(refused.find("more than 100000 modules in one check\n"), std::string::npos) << refused;
}

}  // namespace
}  // namespace zq
