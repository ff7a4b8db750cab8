// Crashes of the demonstration application installed with a shipped
// md5.json: the manifest beside the dump, its digests checked against the
// md5sum program, the reports of the differences, the installation folder
// that the manifest lists.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/md5sum_linux.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Md5sumOf;

// A crash of the demonstration application installed with a shipped
// md5.json in which one critical and one other file differ.
TEST(InstallIntegrity, CrashWritesManifestAndReports) {
  test::ScopedTempDir dir;
  // The manifest's root is compared as text further down, so symbolic links in the temporary path
  // are resolved first.
  const fs::path root = fs::canonical(dir.path());
  const fs::path install = root / "install";
  fs::create_directories(install);
  // The copy makes the install folder the folder of the running executable; no install option or
  // setting is given in this test.
  fs::copy_file(test::ProgramPath("zq_crash_demo"), install / "zq_crash_demo");
  test::WriteFileOrFail(install / "app.dat", "data as installed, then damaged");
  test::WriteFileOrFail(install / "readme.txt", "notes, edited by the user");
  test::WriteFileOrFail(install / "same.txt", "untouched");
  // The true digest goes into md5.json, so this file has to be missing from the reports of
  // differences.
  const std::string same = Md5sumOf(test::PathToUtf8(install / "same.txt"));
  // Neither md5.json itself nor the executable is listed here. Both still appear in the manifest,
  // which covers the whole folder, but not in the reports, which cover differences from this list.
  test::WriteFileOrFail(install / "md5.json",
                        json{{"files",
                              {{"app.dat", "00000000000000000000000000000000"},
                               {"readme.txt", "11111111111111111111111111111111"},
                               {"same.txt", same}}}}
                            .dump());
  // No crash_dump_dir is set, so the dumps are looked for below HOME in .cache/ZqDemo/crash_dumps.
  // No crash server is set either; the uploads are checked in the monitoring library's spool.
  const json config = {{"zq_crash_reporter",
                        {{"app_name", "ZqDemo"}, {"app_id", 5}, {"dump_dir", test::PathToUtf8(root / "monitor")}}}};
  ASSERT_NO_FATAL_FAILURE(test::WriteEncryptedConfig(root / "config" / "zq_crash_reporter_config.dat", config));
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
  // The suffix is added to the whole file name: "a.dmp" gets "a.dmp.json".
  const std::string manifest_path = dumps[0].string() + ".json";

  // The manifest beside the dump, its digests as md5sum computes them.
  const std::string manifest_text = test::ReadFileOrEmpty(manifest_path);
  const json manifest = json::parse(manifest_text, nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << manifest_text;
  EXPECT_EQ(manifest["root"], test::PathToUtf8(install));
  // Comparing whole objects also fails on an extra file in the manifest, not just on a missing or
  // wrong one.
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
    // The mask removes the file type bits: a regular file with mode 0100600 leaves 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }

  // The monitoring library received the dump, the manifest and the missing
  // report (the critical report is not uploaded).
  std::map<std::string, std::string> spooled;  // file name -> content
  for (const auto& entry : fs::directory_iterator(root / "monitor" / "quarlin_spool")) {
    for (const auto& file : fs::directory_iterator(entry.path())) {
      const std::string name = file.path().filename().string();
      // Each spool entry may bring its own record.json, which is not an uploaded file and would
      // disturb the count.
      if (name != "record.json") spooled[name] = test::ReadFileOrEmpty(file.path());
    }
  }
  // This has to come before the lookups below, since operator[] on a map inserts an empty entry
  // for a missing name. Dump, manifest and missing report make three, so a spooled
  // "zq_crash_demo.flag" would show up as a fourth.
  EXPECT_EQ(spooled.size(), 3u);
  EXPECT_EQ(spooled[dumps[0].filename().string() + ".json"], manifest_text);
  EXPECT_EQ(spooled["zq_crash_demo.missing"], report);
}

// The installation that a crash lists is the folder that the application
// states (the client's install option before the install_dir setting), not
// the folder of its executable.
TEST(InstallIntegrity, CrashListsTheStatedInstallationFolder) {
  // The executable sits in install/bin in every case, while the manifest is expected to start at
  // install. Falling back to the executable's folder would therefore give the wrong root in each
  // of them. In the last case the setting names install/bin and the client names install, so the
  // result shows which of the two wins.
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
    // A new folder for each case keeps the dumps and manifests of earlier cases out of the search
    // below.
    test::ScopedTempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path install = root / "install";
    fs::create_directories(install / "bin");
    fs::copy_file(test::ProgramPath("zq_crash_demo"), install / "bin" / "zq_crash_demo");
    test::WriteFileOrFail(install / "resources" / "app.dat", "data");
    json settings = {{"app_name", "ZqDemo"}, {"dump_dir", test::PathToUtf8(root / "monitor")}};
    if (*c.configured != '\0') settings["install_dir"] = test::PathToUtf8(root / c.configured);
    ASSERT_NO_FATAL_FAILURE(test::WriteEncryptedConfig(root / "config" / "zq_crash_reporter_config.dat",
                                                       json{{"zq_crash_reporter", settings}}));

    test::ChildProcessOptions options;
    options.program = test::PathToUtf8(install / "bin" / "zq_crash_demo");
    options.arguments = {options.program, "--crash=abort", "--reporter=" + test::ProgramPath("zq_crash_reporter")};
    // This option is how the client states the folder; without it, only the install_dir setting
    // can supply it.
    if (c.client_states) options.arguments.push_back("--install-dir=" + test::PathToUtf8(install));
    options.environment = {{"TMPDIR", test::PathToUtf8(root)},
                           {"HOME", test::PathToUtf8(root)},
                           {"XDG_CONFIG_HOME", test::PathToUtf8(root / "config")}};
    const auto result = test::RunChildProcess(options);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.term_signal, SIGABRT) << result.standard_output << result.standard_error;

    std::string manifest_text;
    // If no manifest was written, the text stays empty, parsing yields a discarded value instead
    // of throwing, and the is_object check fails with the child's output.
    for (const auto& entry : fs::directory_iterator(root / ".cache" / "ZqDemo" / "crash_dumps")) {
      if (entry.path().string().ends_with(".dmp.json")) manifest_text = test::ReadFileOrEmpty(entry.path());
    }
    const json manifest = json::parse(manifest_text, nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << result.standard_output;
    EXPECT_EQ(manifest["root"], test::PathToUtf8(root / c.root));
    // Names are relative to the stated folder and use forward slashes. The resources file lies
    // outside install/bin, so its entry appears only if the listing starts at install.
    const json expected = {{"bin/zq_crash_demo", Md5sumOf(test::PathToUtf8(install / "bin" / "zq_crash_demo"))},
                           {"resources/app.dat", Md5sumOf(test::PathToUtf8(install / "resources" / "app.dat"))}};
    EXPECT_EQ(manifest["files"], expected);
  }
}

}  // namespace
}  // namespace zq
