// A real crash of the demonstration application handed by the reporter to
// the monitoring library: the dump and its context record in the library's
// spool, the POST to the configured host, and the reporter's messages.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/loopback_http_server.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

TEST(CrashMonitoring, CrashReachesTheMonitoringSpoolAndHost) {
  test::ScopedTempDir root;
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.listening());
  const nlohmann::json config = {
      {"zq_crash_reporter",
       {{"app_name", "ZqDemo"},
        {"app_id", 77},
        {"app_version", "9.8.7"},
        {"app_channel", "beta"},
        {"dump_dir", root.Child("monitor")},
        {"host", server.url()},
        {"guid", "G-1"},
        {"crash_context", {{"flavor", "test"}, {"empty", ""}}}}}};
  ASSERT_NO_FATAL_FAILURE(test::WriteEncryptedConfig(root.path() / "config" / "zq_crash_reporter_config.dat", config));
  fs::create_directories(root.path() / "config" / "ZqDemo");  // the crash log's folder

  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_demo");
  options.arguments = {options.program, "--crash=segv", "--handoff=block", "--type=renderer",
                       "--crash-info=channel:test#build:42"};
  options.environment = {{"TMPDIR", root.Utf8()},
                         {"HOME", root.Utf8()},
                         {"XDG_CONFIG_HOME", root.Child("config")}};
  // Returns once the reporter, which shares the demo's output, has ended.
  const auto result = test::RunChildProcess(options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.term_signal, SIGSEGV);

  // The regular dump and its spool entry.
  std::vector<fs::path> dumps;
  for (const auto& entry : fs::directory_iterator(root.path() / ".cache" / "ZqDemo" / "crash_dumps")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) dumps.push_back(entry.path());
  }
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = dumps[0].string();
  std::vector<fs::path> entries;
  // The dump's entry; the installation manifest has one of its own.
  for (const auto& entry : fs::directory_iterator(root.path() / "monitor" / "quarlin_spool")) {
    if (fs::exists(entry.path() / dumps[0].filename())) entries.push_back(entry.path());
  }
  ASSERT_EQ(entries.size(), 1u);
  const std::string dump_bytes = test::ReadFileOrEmpty(dumps[0]);
  EXPECT_EQ(test::ReadFileOrEmpty(entries[0] / dumps[0].filename()), dump_bytes);

  const auto record =
      nlohmann::json::parse(test::ReadFileOrEmpty(entries[0] / "record.json"), nullptr, false);
  ASSERT_TRUE(record.is_object()) << test::ReadFileOrEmpty(entries[0] / "record.json");
  EXPECT_EQ(record["kind"], "crash");
  EXPECT_EQ(record["source"], dump);
  EXPECT_EQ(record["crash"]["process_name"], "zq_crash_demo.renderer");
  EXPECT_EQ(record["crash"]["app_version"], "9.8.7");
  EXPECT_EQ(record["instance"]["name"], "zq_crash_reporter");
  EXPECT_EQ(record["global"]["app_id"], 77);
  EXPECT_EQ(record["global"]["channel"], "beta");
  EXPECT_EQ(record["global"]["root_path"], root.Child("monitor"));
  const auto& context = record["context"];
  EXPECT_EQ(context["channel"], "test");
  EXPECT_EQ(context["build"], "42");
  EXPECT_EQ(context["guid"], "G-1");
  EXPECT_EQ(context["flavor"], "test");
  EXPECT_FALSE(context.contains("empty"));
  // The crash information carries the memory figures taken at the crash.
  for (const char* key : {"sys_phys_memory_total", "sys_commit_limit", "sys_process_virtual_size"}) {
    EXPECT_TRUE(context.contains(key)) << key;
  }

  // One POST with the same dump, then one with the installation manifest.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/quarlin/upload");
  EXPECT_NE(requests[0].body.find(dump_bytes), std::string::npos);

  // The hand-off's messages, the library's report last.
  const auto& out = result.standard_output;
  const auto begin = out.find("[zq_crash] app 77 crash\n");
  const auto upload = out.find("[zq_crash] " + dump + " begin process, appver=9.8.7\n");
  const auto report = out.find("[zq_crash] " + dump + " process 1\n");
  EXPECT_NE(begin, std::string::npos) << out;
  EXPECT_NE(upload, std::string::npos) << out;
  EXPECT_NE(report, std::string::npos) << out;
  EXPECT_LT(begin, upload);
  EXPECT_LT(upload, report);
}

}  // namespace
}  // namespace zq
