/*
 * Sets up and runs the crash reporter's programs for tests: it copies them, writes their encrypted
 * configuration, crashes the demo under a given root directory, and signals running copies.
 * Failures are reported through GoogleTest or as filesystem exceptions.
 */
#include "test_support/reporter_sandbox_linux.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "config/encryptor.h"
#include "config/hex.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::test {

namespace fs = std::filesystem;

void CopyReporterPrograms(const fs::path& bin) {
  fs::create_directories(bin);
  const fs::path built = fs::path(ProgramPath("zq_crash_demo")).parent_path();
  for (const char* name : {"zq_crash_demo", "zq_crash_reporter", "libquarlin.so"}) {
    // Throws when the target exists, so |bin| must not hold these files yet.
    fs::copy_file(built / name, bin / name);
  }
}

void WriteEncryptedConfig(const fs::path& file, const nlohmann::json& document) {
  std::string ciphertext;
  // A failed ASSERT leaves only this function, before the old file is removed; the caller carries
  // on.
  ASSERT_TRUE(EncryptConfig(document.dump(), &ciphertext));
  std::error_code ignored;
  fs::remove(file, ignored);
  WriteFileOrFail(file, HexEncode(ciphertext));
}

fs::path CaptureDemoCrash(const fs::path& root, const std::string& kind,
                          const std::vector<std::string>& arguments) {
  const fs::path dumps = root / ".cache" / "ZqDemo" / "crash_dumps";
  fs::create_directories(root / "config" / "ZqDemo");
  WriteEncryptedConfig(root / "config" / "zq_crash_reporter_config.dat",
                       {{"zq_crash_reporter", {{"app_name", "ZqDemo"}}}});
  std::error_code ignored;
  // Clears earlier dumps, so that one found below comes from this run.
  fs::remove_all(dumps, ignored);
  ChildProcessOptions options;
  options.program = ProgramPath("zq_crash_demo");
  options.arguments = {options.program, "--crash=" + kind, "--handoff=args"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = {{"TMPDIR", root.string()},
                         {"HOME", root.string()},
                         {"XDG_CONFIG_HOME", (root / "config").string()},
                         {"crash_report_app_name", "ZqDemo"}};
  EXPECT_TRUE(RunChildProcess(options).started);
  for (const auto& entry : fs::directory_iterator(dumps, ignored)) {
    const std::string name = entry.path().string();
    // A name such as "a_full.dmp" also ends in ".dmp" and has to be excluded. If the directory is
    // missing, the loop has no entries and the failure below is reported.
    if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) return entry.path();
  }
  ADD_FAILURE() << "the reporter wrote no dump of --crash=" << kind;
  return {};
}

int SignalProgramCopies(const fs::path& program, int signal) {
  int reached = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories have all-digit names, which std::stoi below relies on.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // An unreadable link gives an empty path and no match. The whole path is compared, so copies
    // in other directories are left alone.
    if (fs::read_symlink(entry.path() / "exe", error) == program && kill(std::stoi(name), signal) == 0) {
      ++reached;
    }
  }
  return reached;
}

}  // namespace zq::test
