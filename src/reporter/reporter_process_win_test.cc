// The reporter .exe as a process under Windows: run modes, both hand-off
// forms with real inherited handles, the messages on the debug output, and
// exit code 0 in every case.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "test_support/child_process.h"
#include "test_support/debug_output_listener_win.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

constexpr char kMapFailure[] = "error: fail to map shared memory";
// What the closing steps and the upload mode write without a configuration.
constexpr char kClosing[] = "[zq_crash] not upload to crashpad server";
constexpr char kNoServer[] = "[zq_crash] crashpad_server_url is empty, skip upload";
// The closing steps of a run that wrote no dump: no manifest file.
constexpr char kNoManifest[] = "fail to upload file .json";

// An inheritable handle, closed when destroyed.
class InheritableHandle final {
 public:
  explicit InheritableHandle(HANDLE handle) : handle_(handle) {
    if (handle_ != nullptr) SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  ~InheritableHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;
  HANDLE get() const { return handle_; }
  NativeHandleValue value() const { return reinterpret_cast<std::uintptr_t>(handle_); }

 private:
  HANDLE handle_;
};

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

class ReporterProcessWinTest : public ::testing::Test {
 protected:
  // Runs the reporter and returns the debug-output messages it wrote.
  std::vector<std::string> Run(std::vector<std::string> arguments,
                               std::vector<NativeHandleValue> handles = {}) {
    test::DebugOutputListener listener;
    EXPECT_TRUE(listener.listening());
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_reporter");
    options.arguments = std::move(arguments);
    options.inherited_handles = std::move(handles);
    // Wine's dbghelp needs a long while for a dump of this test process.
    options.timeout_ms = 300000;
    // Dumps of the test process go to a private folder.
    options.environment = {{"TMP", dumps_.Utf8()}, {"TEMP", dumps_.Utf8()},
                           {"APPDATA", dumps_.Utf8()}};
    const auto result = test::RunChildProcess(options);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    Sleep(200);  // the last message may still be on its way
    std::vector<std::string> texts;
    for (const auto& message : listener.Messages()) texts.push_back(message.text);
    return texts;
  }

  test::ScopedTempDir dumps_;
};

TEST_F(ReporterProcessWinTest, RunModesAndHandoffFailures) {
  const std::string reporter = test::ProgramPath("zq_crash_reporter");
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> messages;
  } cases[] = {
      {{reporter}, {kMapFailure, kClosing, kNoManifest}},
      {{reporter, "/crashpad_upload"}, {kNoServer}},
      {{"/crashpad_upload"}, {kMapFailure, kClosing, kNoManifest}},
      {{"/crash:1:2:3:4"}, {kClosing, kNoManifest}},
      {{reporter, "--zq-crash-reporter=zz"}, {kMapFailure, kClosing, kNoManifest}},
      {{reporter, "/zq-crash-reporter=12345678"}, {kMapFailure, kClosing, kNoManifest}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.arguments), c.messages) << c.arguments.back();
  }
}

TEST_F(ReporterProcessWinTest, BothHandoffFormsReleaseTheApplication) {
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                              0, TRUE, DUPLICATE_SAME_ACCESS));
  const InheritableHandle process(self);
  const std::string pid = std::to_string(GetCurrentProcessId());
  const std::string tid = std::to_string(GetCurrentThreadId());

  {
    const InheritableHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const auto messages = Run({"/crash:" + pid + ":" + tid + ":" + Hex(process.value()) + ":" +
                               Hex(event.value()) + ":0"},
                              {process.value(), event.value()});
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "argument hand-off";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "[zq_crash] crash info:  ");
  }
  {
    const InheritableHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const InheritableHandle mapping(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 56, nullptr));
    auto* block = static_cast<unsigned char*>(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 56));
    ASSERT_NE(block, nullptr);
    const std::uint64_t event_value = event.value(), process_value = process.value();
    const std::uint32_t ids[2] = {GetCurrentProcessId(), GetCurrentThreadId()};
    std::memcpy(block + 8, &event_value, 8);
    std::memcpy(block + 16, &process_value, 8);
    std::memcpy(block + 24, ids, 8);
    UnmapViewOfFile(block);
    const auto messages = Run({test::ProgramPath("zq_crash_reporter"),
                               "--zq-crash-reporter=" + Hex(mapping.value())},
                              {process.value(), event.value(), mapping.value()});
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "shared-block hand-off";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "[zq_crash] crash info:  ");
  }
}

}  // namespace
}  // namespace zq
