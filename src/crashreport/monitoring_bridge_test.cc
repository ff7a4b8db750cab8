// The monitoring bridge against a recording double of the library: its
// calls and their order, the request record, the completion from inside the
// call, from another thread and never, and the hand-off of a crash.
#include "crashreport/monitoring_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "test_support/debug_output_capture.h"

namespace zq {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How the double reports an upload.
enum class Report { kInsideCall, kFromThread, kNever };

// The library double: what it was asked, as text, and how it answers.
struct FakeLibrary {
  Report report = Report::kInsideCall;
  bool success = true;
  bool refuse_wrapper = false;
  bool refuse_global_builder = false;
  bool refuse_instance_builder = false;

  // Calls on the entry points, the builders and the wrapper all go into this one list, so a test
  // can compare their order across objects.
  std::vector<std::string> calls;
  int live_objects = 0;  // made and not yet destroyed
  std::array<unsigned char, 80> request_bytes = {};
  std::string request_dump_path, request_process_name, request_app_version;
  // Kept after the call so that a test can deliver a late report by itself. It points at the
  // bridge and is valid only while that bridge lives.
  const CrashUploadRequest* last_request = nullptr;
  std::vector<std::thread> reporters;

  void Add(std::string call) { calls.push_back(std::move(call)); }
  // Reports the way |report| says; kFromThread reports after 50 ms.
  template <typename Completion>
  void Complete(Completion completion) {
    // The report is finished before the upload call returns, so the bridge has its event signalled
    // before it starts to wait.
    if (report == Report::kInsideCall) completion();
    if (report == Report::kFromThread) {
      // The completion is captured by copy, because Complete returns long before the thread uses
      // it. The thread is stored so that it can be joined later.
      reporters.emplace_back([completion] {
        std::this_thread::sleep_for(milliseconds(50));
        completion();
      });
    }
  }
  // Clearing the list after the joins makes a repeated call harmless. Both the destruction of the
  // wrapper and the end of the fixture come through here.
  void JoinReporters() {
    for (auto& thread : reporters) thread.join();
    reporters.clear();
  }
};

// The entry point lambdas capture nothing, so they and the fake objects find the current double
// through this pointer. The fixture sets it before a test body runs and clears it afterwards.
FakeLibrary* g_library = nullptr;

class FakeGlobalBuilder final : public quarlin::QuarlinGlobalEnvBuilderBase {
 public:
  ~FakeGlobalBuilder() override = default;
  FakeGlobalBuilder& SetRootPathName(const char* v) override { return Set("SetRootPathName", v); }
  FakeGlobalBuilder& SetChannel(const char* v) override { return Set("SetChannel", v); }
  FakeGlobalBuilder& SetDid(const char* v) override { return Set("SetDid", v); }
  FakeGlobalBuilder& SetUid(const char* v) override { return Set("SetUid", v); }
  FakeGlobalBuilder& SetAppVersion(const char* v) override { return Set("SetAppVersion", v); }
  FakeGlobalBuilder& SetHost(const char* v) override { return Set("SetHost", v); }

 private:
  // Records the call as text, such as "SetDid(device-1)", and returns the builder so that the
  // bridge's chained calls go on. The value must not be null, as it is appended to a string.
  FakeGlobalBuilder& Set(const char* name, const char* value) {
    g_library->Add(std::string(name) + "(" + value + ")");
    return *this;
  }
};

class FakeInstanceBuilder final : public quarlin::QuarlinEnvBuilderBase {
 public:
  ~FakeInstanceBuilder() override = default;
  FakeInstanceBuilder& SetProcessName(const char* value) override {
    g_library->Add(std::string("SetProcessName(") + value + ")");
    return *this;
  }
};

class FakeWrapper final : public quarlin::QuarlinWrapperBase {
 public:
  ~FakeWrapper() override = default;
  void InitGlobalEnv(quarlin::QuarlinGlobalEnvBuilderBase&) override { g_library->Add("InitGlobalEnv"); }
  void InitInstanceEnv(quarlin::QuarlinEnvBuilderBase&) override { g_library->Add("InitInstanceEnv"); }
  void AddCrashContext(const char* key, const char* value) override {
    g_library->Add(std::string("AddCrashContext(") + key + "=" + value + ")");
  }
  void UploadCrashFile(const CrashUploadRequest* request) override {
    FakeLibrary& library = *g_library;
    library.Add("UploadCrashFile");
    library.last_request = request;
    // The texts are read through the raw record, at the offsets of the x64
    // layout, while the caller guarantees them alive.
    std::memcpy(library.request_bytes.data(), request, library.request_bytes.size());
    // Reads the pointer stored at a byte offset and copies its text. In the layout used here the
    // size is at 8, the dump path at 16, the crash time at 24, the process name at 32, the version
    // at 40 and the reserved fields from 48 to 79.
    auto text_at = [&library](std::size_t offset) {
      const char* text = nullptr;
      std::memcpy(&text, library.request_bytes.data() + offset, sizeof text);
      return std::string(text == nullptr ? "(null)" : text);
    };
    library.request_dump_path = text_at(16);
    library.request_process_name = text_at(32);
    library.request_app_version = text_at(40);
    // The answer is fixed when the upload starts, so a test that changes the double's flag
    // afterwards does not alter a report still on its way.
    const bool success = library.success;
    library.Complete([request, success] { request->OnCrashFileProcessed("fake-text", success); });
  }
  void UploadFile(const char* path, const UploadFileCallback* callback) override {
    g_library->Add(std::string("UploadFile(") + path + ")");
    const bool success = g_library->success;
    g_library->Complete([callback, success] { callback->OnFileUploaded(success); });
  }
};

// Entry points that reach the double; destroying the wrapper waits for its
// outstanding reports, as the library finishes its work.
QuarlinEntryPoints FakeEntryPoints() {
  QuarlinEntryPoints entry;
  entry.create_wrapper = []() -> quarlin::QuarlinWrapperBase* {
    g_library->Add("CreateQuarlinWrapper");
    // A refusal is recorded as a call but returns before the count goes up, so a refused object
    // needs no matching destruction.
    if (g_library->refuse_wrapper) return nullptr;
    ++g_library->live_objects;
    return new FakeWrapper();
  };
  entry.destroy_wrapper = [](quarlin::QuarlinWrapperBase** wrapper) {
    g_library->Add("DestroyQuarlinWrapper");
    // Reporter threads hold a pointer to the bridge. The bridge's destructor reaches this through
    // Shutdown, so the join ends them while the bridge is still there to be called.
    g_library->JoinReporters();
    delete static_cast<FakeWrapper*>(*wrapper);
    *wrapper = nullptr;
    --g_library->live_objects;
  };
  entry.create_global_env_builder = [](std::int64_t app_id) -> quarlin::QuarlinGlobalEnvBuilderBase* {
    g_library->Add("CreateQuarlinGlobalEnvBuilder(" + std::to_string(app_id) + ")");
    if (g_library->refuse_global_builder) return nullptr;
    ++g_library->live_objects;
    return new FakeGlobalBuilder();
  };
  entry.destroy_global_env_builder = [](quarlin::QuarlinGlobalEnvBuilderBase** builder) {
    g_library->Add("DestroyQuarlinGlobalEnvBuilder");
    delete static_cast<FakeGlobalBuilder*>(*builder);
    *builder = nullptr;
    --g_library->live_objects;
  };
  entry.create_env_builder = [](std::int64_t app_id,
                                const char* name) -> quarlin::QuarlinEnvBuilderBase* {
    g_library->Add("CreateQuarlinEnvBuilder(" + std::to_string(app_id) + "," + name + ")");
    if (g_library->refuse_instance_builder) return nullptr;
    ++g_library->live_objects;
    return new FakeInstanceBuilder();
  };
  entry.destroy_env_builder = [](quarlin::QuarlinEnvBuilderBase** builder) {
    g_library->Add("DestroyQuarlinEnvBuilder");
    delete static_cast<FakeInstanceBuilder*>(*builder);
    *builder = nullptr;
    --g_library->live_objects;
  };
  entry.set_is_debug = [](bool debug) { g_library->Add(debug ? "SetIsDebug(1)" : "SetIsDebug(0)"); };
  return entry;
}

// Long enough that only a report ends a wait in time.
constexpr std::uint32_t kLongWaitMs = 20000;

// Owns the double for one test and makes it reachable through g_library. Tests with several cases
// assign a fresh FakeLibrary to library_, which keeps its address, so the global pointer stays
// valid from case to case.
class MonitoringBridgeTest : public ::testing::Test {
 protected:
  MonitoringBridgeTest() { g_library = &library_; }
  ~MonitoringBridgeTest() override {
    // A std::thread destroyed while still joinable ends the program, so leftover reporters are
    // joined before library_ goes away.
    library_.JoinReporters();
    g_library = nullptr;
  }

  // Init with fixed values: application 7, process "demo.renderer".
  bool Init(MonitoringBridge& bridge) {
    CrashReporterConfig config;
    config.debug = true;
    config.dump_dir = "/dumps";
    config.app_channel = "beta";
    config.host = "https://monitor.example";
    return bridge.Init(7, "demo.renderer", "device-1", "user-1", "1.2.3", config);
  }

  long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  }

  FakeLibrary library_;
};

// Follows a successful Init through the recorded calls. Each builder is destroyed right after the
// wrapper has taken its settings, and the instance builder is not created until the global
// settings are in place.
TEST_F(MonitoringBridgeTest, Init_PassesSettingsInOrder) {
  MonitoringBridge bridge(FakeEntryPoints());
  test::DebugOutputCapture capture;
  ASSERT_TRUE(Init(bridge));
  EXPECT_EQ(capture.Finish(), std::vector<std::string>{"[zq_crash] app 7 crash"});
  EXPECT_TRUE(bridge.initialized());
  const std::vector<std::string> expected = {
      "CreateQuarlinWrapper", "CreateQuarlinGlobalEnvBuilder(7)", "SetIsDebug(1)",
      "SetRootPathName(/dumps)", "SetChannel(beta)", "SetDid(device-1)", "SetUid(user-1)",
      "SetAppVersion(1.2.3)", "SetHost(https://monitor.example)", "InitGlobalEnv",
      "DestroyQuarlinGlobalEnvBuilder", "CreateQuarlinEnvBuilder(7,zq_crash_reporter)",
      "SetProcessName(demo.renderer)", "InitInstanceEnv", "DestroyQuarlinEnvBuilder"};
  EXPECT_EQ(library_.calls, expected);
  EXPECT_EQ(library_.live_objects, 1) << "only the wrapper lives on";
}

// Lets the library refuse one object at a time. A refused wrapper leaves nothing to destroy, so
// its creation is the last call, whereas a refused builder comes after the wrapper exists and must
// end in the wrapper's destruction.
TEST_F(MonitoringBridgeTest, Init_RefusedObjectUndoesEverything) {
  struct Case {
    const char* name;
    // A pointer to member selects which refusal flag of the double this case switches on.
    bool FakeLibrary::*refuse;
    std::string last_call;
  } cases[] = {
      {"wrapper", &FakeLibrary::refuse_wrapper, "CreateQuarlinWrapper"},
      {"global builder", &FakeLibrary::refuse_global_builder, "DestroyQuarlinWrapper"},
      {"instance builder", &FakeLibrary::refuse_instance_builder, "DestroyQuarlinWrapper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library_ = FakeLibrary();
    library_.*c.refuse = true;
    MonitoringBridge bridge(FakeEntryPoints(), kLongWaitMs);
    test::DebugOutputCapture capture;
    EXPECT_FALSE(Init(bridge));
    EXPECT_EQ(capture.Finish(), std::vector<std::string>{"[zq_crash] app 7 crash"});
    EXPECT_FALSE(bridge.initialized());
    EXPECT_EQ(library_.calls.back(), c.last_call);
    EXPECT_EQ(library_.live_objects, 0);
    const auto calls = library_.calls.size();
    // The bridge would wait up to 20 seconds for a report, so finishing within one second shows
    // that the failed upload never began to wait.
    const auto start = Clock::now();
    EXPECT_FALSE(bridge.UploadFile("/x"));
    EXPECT_LT(MillisecondsSince(start), 1000);
    EXPECT_EQ(library_.calls.size(), calls) << "no call into the library";
  }
}

TEST_F(MonitoringBridgeTest, UploadCrashFile_FillsTheRequestRecord) {
  MonitoringBridge bridge(FakeEntryPoints());
  // Binding to the base lets the next check compare addresses. The library receives the address of
  // this base, and the raw offsets used below are counted from it.
  const CrashUploadRequest& request = bridge;
  EXPECT_EQ(static_cast<const void*>(&request), static_cast<const void*>(&bridge))
      << "the request is the bridge's first base";
  ASSERT_TRUE(Init(bridge));
  // The request stores whole seconds, so the bounds are cut to seconds in the same way. The upload
  // may fall within the same second as either bound, which is why the comparisons allow equality.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(bridge.UploadCrashFile("/dumps/app_1.dmp"));
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();

  const auto& bytes = library_.request_bytes;
  // The type of the second argument decides how many bytes are read, so a std::uint32_t reads four
  // and a std::int64_t eight. Its value is overwritten.
  auto read = [&bytes](std::size_t offset, auto value) {
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  };
  EXPECT_EQ(read(8, std::uint32_t{}), 80u);
  EXPECT_EQ(library_.request_dump_path, "/dumps/app_1.dmp");
  EXPECT_GE(read(24, std::int64_t{}), before);
  EXPECT_LE(read(24, std::int64_t{}), after);
  EXPECT_EQ(library_.request_process_name, "demo.renderer");
  EXPECT_EQ(library_.request_app_version, "1.2.3");
  // Steps through offsets 48, 56, 64 and 72, the four reserved words that fill the record up to 80
  // bytes.
  for (std::size_t offset = 48; offset < 80; offset += 8) {
    EXPECT_EQ(read(offset, std::uint64_t{}), 0u) << "offset " << offset;
  }
}

// Runs both ways of reporting with both results. Inside the call the event is already signalled
// when the wait begins, and from a thread the signal comes about 50 ms into it.
TEST_F(MonitoringBridgeTest, Uploads_ReturnTheReportedFlag) {
  struct Case {
    Report report;
    bool success;
  } cases[] = {
      {Report::kInsideCall, true},
      {Report::kInsideCall, false},
      {Report::kFromThread, true},
      {Report::kFromThread, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.report == Report::kInsideCall ? "inside the call" : "from a thread") +
                 (c.success ? ", success" : ", failure"));
    // The bridge of the previous case was destroyed at the end of its loop body, which joined its
    // reporters. The assignment therefore does not discard a running thread.
    library_ = FakeLibrary();
    library_.report = c.report;
    library_.success = c.success;
    MonitoringBridge bridge(FakeEntryPoints(), kLongWaitMs);
    ASSERT_TRUE(Init(bridge));
    auto start = Clock::now();
    EXPECT_EQ(bridge.UploadCrashFile("/dumps/a.dmp"), c.success);
    // Half of the long wait is 10 seconds, far above the 50 ms delay of a threaded report but well
    // below the point where the wait would run out by itself.
    EXPECT_LT(MillisecondsSince(start), kLongWaitMs / 2) << "the report ended the wait";
    // A file upload starts from a reset flag and event.
    library_.success = !c.success;
    start = Clock::now();
    // The expected result is the opposite of the crash upload's, so a flag left over from that
    // upload would fail the check.
    EXPECT_EQ(bridge.UploadFile("/dumps/a.dmp.json"), !c.success);
    EXPECT_LT(MillisecondsSince(start), kLongWaitMs / 2) << "the report ended the wait";
    EXPECT_EQ(library_.calls.back(), "UploadFile(/dumps/a.dmp.json)");
  }
}

TEST_F(MonitoringBridgeTest, Messages_OfACrashUpload) {
  MonitoringBridge bridge(FakeEntryPoints(), kLongWaitMs);
  test::DebugOutputCapture capture;
  ASSERT_TRUE(Init(bridge));
  // The flag differs between the two uploads, so the 0 in the expected message can only come from
  // the crash upload.
  library_.success = false;
  EXPECT_FALSE(bridge.UploadCrashFile("/dumps/b.dmp"));
  library_.success = true;
  EXPECT_TRUE(bridge.UploadFile("/dumps/b.dmp.json"));
  const std::vector<std::string> expected = {"[zq_crash] app 7 crash",
                                             "[zq_crash] /dumps/b.dmp begin process, appver=1.2.3",
                                             "[zq_crash] fake-text process 0"};
  EXPECT_EQ(capture.Finish(), expected) << "a file upload writes nothing";
}

// Uses one bridge for three uploads that the double does not answer. The first runs out its wait,
// the second finds the event signalled by a late report, and the third resets that signal and
// waits again.
TEST_F(MonitoringBridgeTest, NoReport_EachUploadWaitsItsOwnPeriod) {
  constexpr std::uint32_t kWaitMs = 300;
  library_.report = Report::kNever;
  MonitoringBridge bridge(FakeEntryPoints(), kWaitMs);
  ASSERT_TRUE(Init(bridge));
  auto start = Clock::now();
  // No report has arrived yet, so the result is the flag's initial false.
  EXPECT_FALSE(bridge.UploadCrashFile("/dumps/c.dmp"));
  // The margin lets a 300 ms wait end up to 10 ms early by this clock.
  EXPECT_GE(MillisecondsSince(start), kWaitMs - 10);

  // The late report still stores its flag and leaves the event signalled...
  ASSERT_NE(library_.last_request, nullptr);
  library_.last_request->OnCrashFileProcessed("late", true);
  start = Clock::now();
  // The second upload gets no report of its own either. It returns true because a crash upload
  // resets neither the event nor the flag, so it picks up what the late report left.
  EXPECT_TRUE(bridge.UploadCrashFile("/dumps/c.dmp"));
  EXPECT_LT(MillisecondsSince(start), 200) << "a signalled event ends the wait at once";

  // ...which a file upload resets before it waits its own full period.
  start = Clock::now();
  EXPECT_FALSE(bridge.UploadFile("/dumps/c.dmp.json"));
  EXPECT_GE(MillisecondsSince(start), kWaitMs - 10);
}

// Without Init there is no wrapper, and each call returns on that check. The limit of one second
// covers all the calls together, although a single wait could last 20 seconds here or 180 on the
// global bridge.
TEST_F(MonitoringBridgeTest, NotInitialised_UploadsFailAtOnce) {
  MonitoringBridge bridge(FakeEntryPoints(), kLongWaitMs);
  const auto start = Clock::now();
  bridge.AddCrashContext("key", "value");
  EXPECT_FALSE(bridge.UploadCrashFile("/dumps/d.dmp"));
  EXPECT_FALSE(bridge.UploadFile("/dumps/d.dmp.json"));
  // No test here initialises the process-wide bridge, so it can be checked without regard to the
  // order in which the tests run.
  EXPECT_FALSE(GlobalMonitoringBridge().initialized());
  EXPECT_FALSE(GlobalMonitoringBridge().UploadFile("/dumps/d.dmp.json"));
  EXPECT_LT(MillisecondsSince(start), 1000);
  EXPECT_TRUE(library_.calls.empty());
}

TEST_F(MonitoringBridgeTest, Shutdown_SecondTimeAndDestructorDoNothing) {
  {
    // The inner scope ends the bridge before the count is taken. Shutdown has then run three
    // times, twice by hand and once from the destructor, for a single destruction of the wrapper.
    MonitoringBridge bridge(FakeEntryPoints());
    ASSERT_TRUE(Init(bridge));
    bridge.Shutdown();
    EXPECT_FALSE(bridge.initialized());
    bridge.Shutdown();
    EXPECT_FALSE(bridge.UploadFile("/x"));
  }
  EXPECT_EQ(std::count(library_.calls.begin(), library_.calls.end(), "DestroyQuarlinWrapper"), 1);
  EXPECT_EQ(library_.live_objects, 0);
}

// In the first case the crash information arrives sorted by key, the first "a" wins over the later
// "again", and the entries with an empty key or value are gone. The configured guid follows, then
// the configured pairs in map order without the empty "z". Nothing is merged between the sources,
// so guid is passed three times, as g0, G and g2.
TEST_F(MonitoringBridgeTest, ReportCrash_PassesContextInOrder) {
  struct Case {
    const char* name;
    std::string process_type;
    std::string crash_info;
    std::string guid;
    std::map<std::string, std::string> crash_context;
    // Holds the context calls alone, in the order expected. Empty means that none may reach the
    // library.
    std::vector<std::string> added;
  } cases[] = {
      {"every source",
       "gpu-process",
       "zone:eu#b:2#a:1#empty:#:x#guid:g0#a:again",
       "G",
       {{"a", "c1"}, {"z", ""}, {"guid", "g2"}},
       {"AddCrashContext(a=1)", "AddCrashContext(b=2)", "AddCrashContext(guid=g0)",
        "AddCrashContext(zone=eu)", "AddCrashContext(guid=G)", "AddCrashContext(a=c1)",
        "AddCrashContext(guid=g2)"}},
      {"no guid, no configured context", "renderer", "k:v", "", {}, {"AddCrashContext(k=v)"}},
      {"nothing at all, main process", "", "", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library_ = FakeLibrary();
    MonitoringBridge bridge(FakeEntryPoints(), kLongWaitMs);
    CrashContext context;
    context.app_id = 9;
    context.executable_name = "demo";
    context.process_type = c.process_type;
    context.device_id = "d";
    context.user_id = "u";
    context.app_version = "4.5";
    context.crash_info = c.crash_info;
    CrashReporterConfig config;
    config.guid = c.guid;
    config.crash_context = c.crash_context;
    ReportCrashToMonitoring("/dumps/e.dmp", &bridge, context, config);

    EXPECT_EQ(library_.request_dump_path, "/dumps/e.dmp");
    std::vector<std::string> added;
    for (const auto& call : library_.calls) {
      if (call.starts_with("AddCrashContext")) added.push_back(call);
    }
    EXPECT_EQ(added, c.added);
    // The upload must come last, after the context has been passed. The bridge is still alive
    // here, so the destruction of the wrapper is not in the list yet.
    EXPECT_EQ(library_.calls.back(), "UploadCrashFile");
    const std::string process_name =
        c.process_type.empty() ? "demo" : "demo." + c.process_type;
    EXPECT_NE(std::find(library_.calls.begin(), library_.calls.end(),
                        "SetProcessName(" + process_name + ")"),
              library_.calls.end());
    EXPECT_EQ(library_.request_process_name, process_name);
    // The wrapper's creation is call 0, which puts the global builder with its application id at
    // index 1.
    EXPECT_EQ(library_.calls[1], "CreateQuarlinGlobalEnvBuilder(9)");
    EXPECT_EQ(library_.request_app_version, "4.5");
  }
}

TEST_F(MonitoringBridgeTest, ReportCrash_StopsAfterAFailedInit) {
  // The instance builder is the last object Init asks for, so this is the latest refusal possible,
  // with the wrapper made and the global settings already applied.
  library_.refuse_instance_builder = true;
  MonitoringBridge bridge(FakeEntryPoints(), kLongWaitMs);
  CrashContext context;
  context.executable_name = "demo";
  context.crash_info = "a:1";
  CrashReporterConfig config;
  config.guid = "G";
  ReportCrashToMonitoring("/dumps/f.dmp", &bridge, context, config);
  EXPECT_EQ(library_.calls.back(), "DestroyQuarlinWrapper") << "no context, no upload";
}

// The library as a crash loads it: from beside the program (this test's, in
// the build's program folder), every function found under its exported
// name, and a wrapper made and destroyed through it.
TEST(MonitoringLibrary, LoadsEveryFunctionFromBesideTheProgram) {
  std::string error, path;
  const QuarlinEntryPoints* library = LoadMonitoringLibrary(&error, &path);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_TRUE(path.ends_with("libquarlin.so") || path.ends_with("quarlin.dll")) << path;
  // The output arguments may be left out, and the same table comes back, so pointers to it can be
  // compared.
  EXPECT_EQ(LoadMonitoringLibrary(), library) << "loaded once";
  quarlin::QuarlinWrapperBase* wrapper = library->create_wrapper();
  ASSERT_NE(wrapper, nullptr);
  quarlin::QuarlinGlobalEnvBuilderBase* global = library->create_global_env_builder(7);
  ASSERT_NE(global, nullptr);
  // The destroy functions take the address of the caller's pointer and set it to null, which the
  // checks after each call confirm on the real library.
  library->destroy_global_env_builder(&global);
  EXPECT_EQ(global, nullptr);
  library->destroy_wrapper(&wrapper);
  EXPECT_EQ(wrapper, nullptr);
}

}  // namespace
}  // namespace zq
