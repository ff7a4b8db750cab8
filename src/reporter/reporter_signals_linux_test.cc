// The reporter keeps going when its writes fail for reasons outside it: a
// file-size limit inherited from the application, an output pipe whose
// reader has gone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/encryptor.h"
#include "config/hex.h"
#include "dump_comment/minidump_comment.h"
#include "test_support/child_process.h"
#include "test_support/loopback_http_server.h"
#include "test_support/minidump_builder.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// Wraps the settings under the key zq_crash_reporter, encrypts the JSON text and stores it as hex.
// The file lands in the root's config folder, which both tests hand to the reporter as
// XDG_CONFIG_HOME. A failed ASSERT here leaves only this helper; the calling test goes on.
void WriteConfig(const test::ScopedTempDir& root, const nlohmann::json& settings) {
  std::string ciphertext;
  ASSERT_TRUE(EncryptConfig(nlohmann::json{{"zq_crash_reporter", settings}}.dump(), &ciphertext));
  test::WriteFileOrFail(root.path() / "config" / "zq_crash_reporter_config.dat", HexEncode(ciphertext));
  std::filesystem::create_directories(root.path() / "config" / "ZqDemo");
}

TEST(ReporterSignals, FileSizeLimitFailsTheDumpButReleasesTheApplication) {
  test::ScopedTempDir root;
  WriteConfig(root, {{"app_name", "ZqDemo"}});
  test::ChildProcessOptions options;
  // prlimit sets the limit on itself and then executes the demo in the same process, so the signal
  // in the result is the demo's own.
  options.program = "/usr/bin/prlimit";
  // 16 KiB: less than any dump of the demo; the limit passes to the reporter.
  options.arguments = {options.program, "--fsize=16384", test::ProgramPath("zq_crash_demo"),
                       "--crash=segv"};
  options.environment = {{"TMPDIR", root.Utf8()},
                         {"HOME", root.Utf8()},
                         {"XDG_CONFIG_HOME", root.Child("config")}};
  const auto result = test::RunChildProcess(options);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  // The demo must die of its own SIGSEGV: an application left waiting for the reporter until the
  // time-out would be killed with SIGKILL instead.
  EXPECT_EQ(result.term_signal, SIGSEGV);
  // The reporter reached its closing steps.
  EXPECT_NE(result.standard_output.find("[zq_crash] not upload to crashpad server\n"), std::string::npos)
      << result.standard_output;
}

TEST(ReporterSignals, ClosedOutputPipeDoesNotEndTheRun) {
  test::ScopedTempDir root;
  test::LoopbackHttpServer server(200);
  WriteConfig(root, {{"app_name", "ZqDemo"},
                     {"crash_dump_dir", root.Child("dumps")},
                     {"crashpad_server_url", server.url() + "/submit"}});
  std::filesystem::create_directories(root.path() / "dumps");
  const std::string dump = root.Child("dumps") + "/pending.dmp";
  test::WriteFileOrFail(dump, test::BuildCommentedMinidump(BuildMinidumpComment({{"prod", "P"}}, false)));

  // RunChildProcess would keep reading the output, so this test makes its own pipe and child. With
  // the read end closed before the fork, neither process holds a reader, and a write raises
  // SIGPIPE, whose default action ends the process.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);  // nobody reads the reporter's output
  const std::string reporter = test::ProgramPath("zq_crash_reporter");
  const std::string config_home = root.Child("config");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    execl(reporter.c_str(), reporter.c_str(), "/crashpad_upload", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Exit code 0 does not prove an upload, as the reporter returns it after failed steps too. The
  // request count and the mark read back from the dump file do.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(ParseMinidumpComment(ReadMinidumpComment(dump)).uploaded);
}

}  // namespace
}  // namespace zq
