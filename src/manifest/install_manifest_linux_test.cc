// Digests checked against the md5sum program, and directory entries that
// cannot be read as files (the tests run as root, so permissions do not
// make a file unreadable).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "config/encryptor.h"
#include "config/hex.h"
#include "manifest/install_manifest.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The digest that md5sum prints for |path|.
std::string Md5sumOf(const std::string& path) {
  const std::string command = "md5sum < '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[128] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? std::string(line).substr(0, 32) : "no output";
}

TEST(ComputeFileMd5, LargeFileAgreesWithMd5sum) {
  test::ScopedTempDir dir;
  // Random bytes across many read pieces, with a tail that fills none.
  std::string content(5 * 65536 + 12345, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  test::WriteFileOrFail(dir.path() / "big.bin", content);
  const std::string expected = Md5sumOf(dir.Child("big.bin"));
  ASSERT_EQ(expected.size(), 32u) << expected;
  EXPECT_EQ(ComputeFileMd5(dir.Child("big.bin")), expected);
}

TEST(BuildFileDigestList, EntriesThatAreNotReadableFiles) {
  test::ScopedTempDir dir;
  const fs::path root = dir.path() / "install";
  test::WriteFileOrFail(root / "real.txt", "a");
  test::WriteFileOrFail(dir.path() / "outside" / "o.txt", "abc");
  // Opening a FIFO without a writer would block: it is listed, not read.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  // A regular file whose first read fails (nothing is mapped at address 0).
  fs::create_symlink("/proc/self/mem", root / "mem.bin");
  fs::create_symlink(root / "gone.txt", root / "dangling.txt");
  fs::create_symlink(dir.path() / "outside" / "o.txt", root / "link.txt");
  // Links to directories are neither entered nor listed.
  fs::create_symlink(dir.path() / "outside", root / "outside_link");
  fs::create_symlink(root, root / "loop");
  const json expected = {{"real.txt", "0cc175b9c0f1b6a831c399e269772661"},
                         {"pipe", ""},
                         {"mem.bin", ""},
                         {"dangling.txt", ""},
                         {"link.txt", "900150983cd24fb0d6963f7d28e17f72"}};
  EXPECT_EQ(BuildFileDigestList(dir.Child("install"), {}), expected);
}

// A crash of the demonstration application installed with a shipped
// md5.json in which one critical and one other file differ.
TEST(InstallIntegrity, CrashWritesManifestAndReports) {
  test::ScopedTempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path install = root / "install";
  fs::create_directories(install);
  fs::copy_file(test::ProgramPath("zq_crash_demo"), install / "zq_crash_demo");
  test::WriteFileOrFail(install / "app.dat", "data as installed, then damaged");
  test::WriteFileOrFail(install / "readme.txt", "notes, edited by the user");
  test::WriteFileOrFail(install / "same.txt", "untouched");
  const std::string same = Md5sumOf(test::PathToUtf8(install / "same.txt"));
  test::WriteFileOrFail(install / "md5.json",
                        json{{"files",
                              {{"app.dat", "00000000000000000000000000000000"},
                               {"readme.txt", "11111111111111111111111111111111"},
                               {"same.txt", same}}}}
                            .dump());
  const json config = {{"zq_crash_reporter",
                        {{"app_name", "ZqDemo"}, {"app_id", 5}, {"dump_dir", test::PathToUtf8(root / "monitor")}}}};
  std::string ciphertext;
  ASSERT_TRUE(EncryptConfig(config.dump(), &ciphertext));
  test::WriteFileOrFail(root / "config" / "zq_crash_reporter_config.dat", HexEncode(ciphertext));
  fs::create_directories(root / "config" / "ZqDemo");

  test::ChildProcessOptions options;
  options.program = test::PathToUtf8(install / "zq_crash_demo");
  options.arguments = {options.program, "--crash=segv", "--handoff=block",
                       "--reporter=" + test::ProgramPath("zq_crash_reporter")};
  options.environment = {{"TMPDIR", test::PathToUtf8(root)},
                         {"HOME", test::PathToUtf8(root)},
                         {"XDG_CONFIG_HOME", test::PathToUtf8(root / "config")}};
  const auto result = test::RunChildProcess(options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.term_signal, SIGSEGV);

  std::vector<fs::path> dumps;
  for (const auto& entry : fs::directory_iterator(root / ".cache" / "ZqDemo" / "crash_dumps")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) dumps.push_back(entry.path());
  }
  ASSERT_EQ(dumps.size(), 1u) << result.standard_output;
  const std::string manifest_path = dumps[0].string() + ".json";

  // The manifest beside the dump, its digests as md5sum computes them.
  const std::string manifest_text = test::ReadFileOrEmpty(manifest_path);
  const json manifest = json::parse(manifest_text, nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << manifest_text;
  EXPECT_EQ(manifest["root"], test::PathToUtf8(install));
  json expected_files = json::object();
  for (const char* name : {"app.dat", "readme.txt", "same.txt", "md5.json", "zq_crash_demo"}) {
    expected_files[name] = Md5sumOf(test::PathToUtf8(install / name));
  }
  EXPECT_EQ(manifest["files"], expected_files);
  EXPECT_NE(result.standard_output.find("succeed to upload file " + manifest_path + "\n"),
            std::string::npos)
      << result.standard_output;

  // Both reports hold the two differences; the checking marker is gone.
  const std::string report =
      json{{"files", {{"app.dat", expected_files["app.dat"]}, {"readme.txt", expected_files["readme.txt"]}}},
           {"root", test::PathToUtf8(install)}}
          .dump();
  EXPECT_EQ(test::ReadFileOrEmpty(root / ".cache" / "ZqDemo" / "crash_dumps" / "zq_crash_demo.missing"), report);
  EXPECT_EQ(test::ReadFileOrEmpty(root / ".cache" / "ZqDemo" / "crash_dumps" / "zq_crash_demo.flag"), report);
  EXPECT_FALSE(fs::exists(root / ".cache" / "ZqDemo" / "crash_dumps" / "checking_file.flag"));
  // Private to their owner.
  for (const fs::path& file : {fs::path(manifest_path), root / ".cache" / "ZqDemo" / "crash_dumps" / "zq_crash_demo.missing",
                               root / ".cache" / "ZqDemo" / "crash_dumps" / "zq_crash_demo.flag"}) {
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }

  // The monitoring library received the dump, the manifest and the missing
  // report (the critical report is not uploaded).
  std::map<std::string, std::string> spooled;  // file name -> content
  for (const auto& entry : fs::directory_iterator(root / "monitor" / "quarlin_spool")) {
    for (const auto& file : fs::directory_iterator(entry.path())) {
      const std::string name = file.path().filename().string();
      if (name != "record.json") spooled[name] = test::ReadFileOrEmpty(file.path());
    }
  }
  EXPECT_EQ(spooled.size(), 3u);
  EXPECT_EQ(spooled[dumps[0].filename().string() + ".json"], manifest_text);
  EXPECT_EQ(spooled["zq_crash_demo.missing"], report);
}

// The installation that a crash lists is the folder that the application
// states (the client's install option before the install_dir setting), not
// the folder of its executable.
TEST(InstallIntegrity, CrashListsTheStatedInstallationFolder) {
  struct Case {
    const char* name;
    bool client_states;
    const char* configured;  // below the run's folder; empty: not set
    const char* root;        // the manifest's, below the run's folder
  } cases[] = {
      {"client", true, "", "install"},
      {"configuration", false, "install", "install"},
      {"client before configuration", true, "install/bin", "install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path install = root / "install";
    fs::create_directories(install / "bin");
    fs::copy_file(test::ProgramPath("zq_crash_demo"), install / "bin" / "zq_crash_demo");
    test::WriteFileOrFail(install / "resources" / "app.dat", "data");
    json settings = {{"app_name", "ZqDemo"}, {"dump_dir", test::PathToUtf8(root / "monitor")}};
    if (*c.configured != '\0') settings["install_dir"] = test::PathToUtf8(root / c.configured);
    std::string ciphertext;
    ASSERT_TRUE(EncryptConfig(json{{"zq_crash_reporter", settings}}.dump(), &ciphertext));
    test::WriteFileOrFail(root / "config" / "zq_crash_reporter_config.dat", HexEncode(ciphertext));

    test::ChildProcessOptions options;
    options.program = test::PathToUtf8(install / "bin" / "zq_crash_demo");
    options.arguments = {options.program, "--crash=abort", "--reporter=" + test::ProgramPath("zq_crash_reporter")};
    if (c.client_states) options.arguments.push_back("--install-dir=" + test::PathToUtf8(install));
    options.environment = {{"TMPDIR", test::PathToUtf8(root)},
                           {"HOME", test::PathToUtf8(root)},
                           {"XDG_CONFIG_HOME", test::PathToUtf8(root / "config")}};
    const auto result = test::RunChildProcess(options);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.term_signal, SIGABRT) << result.standard_output << result.standard_error;

    std::string manifest_text;
    for (const auto& entry : fs::directory_iterator(root / ".cache" / "ZqDemo" / "crash_dumps")) {
      if (entry.path().string().ends_with(".dmp.json")) manifest_text = test::ReadFileOrEmpty(entry.path());
    }
    const json manifest = json::parse(manifest_text, nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << result.standard_output;
    EXPECT_EQ(manifest["root"], test::PathToUtf8(root / c.root));
    const json expected = {{"bin/zq_crash_demo", Md5sumOf(test::PathToUtf8(install / "bin" / "zq_crash_demo"))},
                           {"resources/app.dat", Md5sumOf(test::PathToUtf8(install / "resources" / "app.dat"))}};
    EXPECT_EQ(manifest["files"], expected);
  }
}

}  // namespace
}  // namespace zq
