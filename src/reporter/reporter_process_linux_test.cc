// The reporter as a process: run modes, both hand-off forms with real
// inherited fds, their failures, and exit code 0 in every case.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "config/encryptor.h"
#include "config/hex.h"
#include "platform/debug_output.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

// What the closing steps write without a configuration and without a dump.
const std::string kClosing = "[zq_crash] not upload to crashpad server\nfail to upload file .json\n";
const std::string kMapFailure = "error: fail to map shared memory\n" + kClosing;
const std::string kNoServer = "[zq_crash] crashpad_server_url is empty, skip upload\n";

class ReporterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / ".config");
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(event_, 0);
  }
  void TearDown() override { close(event_); }

  // Runs the reporter with |arguments| (argument 0 first) and |fds| inherited.
  test::ChildProcessResult Run(std::vector<std::string> arguments,
                               std::vector<NativeHandleValue> fds = {},
                               std::vector<std::string> unset_environment = {}) {
    test::ChildProcessOptions options;
    options.unset_environment = std::move(unset_environment);
    options.program = test::ProgramPath("zq_crash_reporter");
    options.arguments = std::move(arguments);
    // Everything the reporter writes stays in the test's folder.
    options.environment = {{"HOME", home_.path().string()},
                           {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
                           {"TMPDIR", home_.path().string()}};
    options.inherited_handles = std::move(fds);
    auto result = test::RunChildProcess(options);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    return result;
  }

  // The eventfd's counter, 0 when never set.
  uint64_t EventCount() const {
    uint64_t value = 0;
    return read(event_, &value, sizeof value) == 8 ? value : 0;
  }

  // A memfd holding a block whose event is |event| (the rest zero).
  int MakeBlock(uint64_t event, size_t size = 56) {
    const int fd = memfd_create("handoff", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    unsigned char block[56] = {};
    std::memcpy(block + 8, &event, 8);
    EXPECT_EQ(write(fd, block, size), static_cast<ssize_t>(size));
    return fd;
  }

  std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
  }

  test::ScopedTempDir home_;
  int event_ = -1;
};

TEST_F(ReporterProcessTest, RunModesAndTheirMessages) {
  const std::string reporter = test::ProgramPath("zq_crash_reporter");
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  } cases[] = {
      {{reporter}, kMapFailure},                              // no switch
      {{reporter, "/crashpad_upload"}, kNoServer},            // pending upload
      {{reporter, "/crashpad_upload_now"}, kNoServer},        // further characters ignored
      {{"/crashpad_upload"}, kMapFailure},                    // argument 0 is not argument 1
      {{"/crash:1:2:3:4"}, kClosing},                         // four fields: silently skipped
      {{"/crash:"}, kClosing},
      {{reporter, "--zq-crash-reporter=zz"}, kMapFailure},    // does not scan
      {{reporter, "--zq-crash-reporter=3e7"}, kMapFailure},   // no such fd
      {{reporter, "--zq-crash-reporter=0"}, kMapFailure},     // null handle
      {{reporter, "/zq-crash-reporter=5"}, kMapFailure},      // not a Linux switch prefix
      {{reporter, "--version"}, "zq_crash_reporter " ZQ_VERSION "\n"},
      {{reporter, "--version", "x"}, kMapFailure},           // not alone: a run as any other
  };
  for (const auto& c : cases) {
    const auto result = Run(c.arguments);
    EXPECT_EQ(result.standard_output, c.output) << c.arguments.back();
    // Without a configuration the only severity line is the empty app_name.
    EXPECT_TRUE(std::regex_match(result.standard_error, std::regex("(\\[[^\\]]*\\] app_name is empty\n)?")))
        << result.standard_error;
  }
  EXPECT_EQ(EventCount(), 0u);
}

// --help and -h say how to run it and where its configuration and dumps are.
TEST_F(ReporterProcessTest, HelpNamesTheModesTheConfigurationAndTheDumps) {
  for (const char* option : {"--help", "-h"}) {
    const std::string help = Run({test::ProgramPath("zq_crash_reporter"), option}).standard_output;
    for (const char* part : {"Usage: zq_crash_reporter [/crashpad_upload]", "(the first argument typed)",
                             "zq_crash_reporter_config.dat", "crash_dumps/", "ZQ_CRASH_REPORTER_DEBUG"}) {
      EXPECT_NE(help.find(part), std::string::npos) << option << " lacks " << part << ":\n" << help;
    }
  }
}

// The messages go where the Windows debug output would: out of sight (the
// system log) unless ZQ_CRASH_REPORTER_DEBUG=stdout asks for them; the
// severity log's errors still go to standard error.
TEST_F(ReporterProcessTest, MessagesStayOffStandardOutputUnlessAskedFor) {
  const std::string reporter = test::ProgramPath("zq_crash_reporter");
  const auto quiet = Run({reporter}, {}, {platform::kDebugOutputVariable});
  EXPECT_EQ(quiet.standard_output, "");
  EXPECT_NE(quiet.standard_error.find("app_name is empty"), std::string::npos) << quiet.standard_error;
  EXPECT_EQ(Run({reporter}).standard_output, kMapFailure);
}

TEST_F(ReporterProcessTest, ArgumentHandoffSetsTheEvent) {
  const auto result = Run({"/crash:" + std::to_string(getpid()) + ":" + std::to_string(gettid()) +
                               ":0:" + Hex(event_) + ":0"},
                          {static_cast<NativeHandleValue>(event_)});
  // The crash steps ran (this test passes no real process: the dump that
  // could not be written is removed).
  const std::string removed = "[zq_crash] incomplete dump removed: " + home_.Utf8() + "/.cache/crash_dumps/_";
  const std::size_t at = result.standard_output.find(removed);
  ASSERT_NE(at, std::string::npos) << result.standard_output;
  std::string out = result.standard_output;
  out.erase(at, out.find('\n', at) + 1 - at);
  // The release, with the wait's length as the reporter measured it.
  const std::size_t release = out.find("[zq_crash] application released ");
  ASSERT_NE(release, std::string::npos) << out;
  EXPECT_NE(out.find(" ms after the start, ", release), std::string::npos) << out;
  out.erase(release, out.find('\n', release) + 1 - release);
  // Then the dump's steps, timed: here the file's creation and its removal.
  const std::size_t steps = out.find("[zq_crash] dump steps (ms): create ");
  ASSERT_EQ(steps, release) << out;
  EXPECT_NE(out.find(", close ", steps), std::string::npos) << out;
  out.erase(steps, out.find('\n', steps) + 1 - steps);
  EXPECT_EQ(out, "[zq_crash] crash info:  \n[zq_crash] crashed process command line: \n" + kClosing);
  EXPECT_EQ(EventCount(), 1u);
}

TEST_F(ReporterProcessTest, SharedBlockHandoffSetsTheEvent) {
  const int block = MakeBlock(static_cast<uint64_t>(event_));
  for (const std::string prefix : {"--", "-"}) {
    const auto result = Run({test::ProgramPath("zq_crash_reporter"),
                             prefix + "zq-crash-reporter=" + Hex(block)},
                            {static_cast<NativeHandleValue>(block), static_cast<NativeHandleValue>(event_)});
    EXPECT_TRUE(result.standard_output.starts_with("[zq_crash] crash info:  \n")) << prefix;
    EXPECT_EQ(EventCount(), 1u) << prefix;
  }
  close(block);
}

TEST_F(ReporterProcessTest, BadBlocksAreRefusedOrSurvived) {
  // A block shorter than 56 bytes is refused rather than read past its end.
  const int short_block = MakeBlock(static_cast<uint64_t>(event_), 40);
  auto result = Run({test::ProgramPath("zq_crash_reporter"), "--zq-crash-reporter=" + Hex(short_block)},
                    {static_cast<NativeHandleValue>(short_block), static_cast<NativeHandleValue>(event_)});
  EXPECT_EQ(result.standard_output, kMapFailure);
  close(short_block);

  // A block whose event is not an eventfd (here the block itself): the run
  // goes on and ends with 0, and the block is not written to.
  const int block = memfd_create("handoff", MFD_CLOEXEC);
  unsigned char bytes[56] = {};
  const uint64_t self = static_cast<uint64_t>(block);
  std::memcpy(bytes + 8, &self, 8);
  ASSERT_EQ(write(block, bytes, 56), 56);
  result = Run({test::ProgramPath("zq_crash_reporter"), "--zq-crash-reporter=" + Hex(block)},
               {static_cast<NativeHandleValue>(block)});
  EXPECT_TRUE(result.standard_output.starts_with("[zq_crash] crash info:")) << result.standard_output;
  unsigned char after[64] = {};
  EXPECT_EQ(pread(block, after, sizeof after, 0), 56);
  EXPECT_EQ(std::memcmp(after, bytes, 56), 0);
  close(block);
  EXPECT_EQ(EventCount(), 0u);
}

TEST_F(ReporterProcessTest, HostileConfigurationLeavesTheRunIntact) {
  std::string deep(1000000, '[');
  std::string ciphertext;
  ASSERT_TRUE(EncryptConfig("{\"zq_crash_reporter\":" + deep, &ciphertext));
  const std::string contents[] = {HexEncode(ciphertext), "not hex at all", std::string(4096, '\0'),
                                  HexEncode(std::string(4096, 'A'))};
  for (const auto& content : contents) {
    test::WriteFileOrFail(home_.path() / ".config" / "zq_crash_reporter_config.dat", content);
    const auto result = Run({test::ProgramPath("zq_crash_reporter")});
    EXPECT_EQ(result.standard_output, kMapFailure);
  }
}

}  // namespace
}  // namespace zq
