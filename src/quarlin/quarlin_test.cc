// The stand-in monitoring library through its exported interface: the spool
// entry and its record, one report per upload from the worker thread, and
// the POST to a server on loopback.
#include "quarlin/quarlin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "test_support/loopback_http_server.h"
#include "test_support/scoped_temp_dir.h"

namespace quarlin {
namespace {

namespace fs = std::filesystem;
using zq::test::ScopedTempDir;

// A crash upload request as a caller lays it out; it keeps its reports.
struct RecordingRequest final : QuarlinWrapperBase::CrashUploadRequest {
  // The base leaves its fields unset, so each one is filled here. Passing a size below 80 gives a
  // request that the library must turn down.
  explicit RecordingRequest(const char* path, std::uint32_t record_size = 80) {
    size = record_size;
    padding = 0;
    dump_path = path;
    crash_time = 1700000000;
    process_name = "demo.renderer";
    app_version = "1.2.3";
    for (auto& field : reserved) field = 0;
  }
  // The library holds the request as const, which is why the fields written here are mutable.
  void OnCrashFileProcessed(const char* text, bool success) const override {
    ++reports;
    // Copied, since the library's text is valid only during this call.
    last_text = text;
    last_success = success;
    thread = std::this_thread::get_id();
  }
  // Read after the wrapper is destroyed, which ends its worker.
  mutable int reports = 0;
  mutable std::string last_text;
  mutable bool last_success = false;
  mutable std::thread::id thread;
};

// Keeps the reports of a plain file upload, under the same rule as RecordingRequest: read them
// once the wrapper is destroyed.
struct RecordingCallback final : QuarlinWrapperBase::UploadFileCallback {
  void OnFileUploaded(bool success) const override {
    ++reports;
    last_success = success;
    thread = std::this_thread::get_id();
  }
  mutable int reports = 0;
  mutable bool last_success = false;
  mutable std::thread::id thread;
};

class QuarlinTest : public ::testing::Test {
 protected:
  // A test that destroyed its wrapper left wrapper_ null, and this call then does nothing.
  void TearDown() override { DestroyQuarlinWrapper(&wrapper_); }

  // A wrapper with the settings every test uses; the texts handed over are
  // overwritten right after each call, so only copies can survive.
  void MakeWrapper(const std::string& host = "") {
    wrapper_ = CreateQuarlinWrapper();
    ASSERT_NE(wrapper_, nullptr);
    QuarlinGlobalEnvBuilderBase* global = CreateQuarlinGlobalEnvBuilder(7);
    ASSERT_NE(global, nullptr);
    std::string text = root_.Utf8();
    global->SetRootPathName(text.c_str()).SetChannel("beta").SetDid("device-1");
    // Same length, so the text is overwritten in place: a pointer kept by the library would now
    // show only "x".
    text.assign(text.size(), 'x');
    global->SetUid("user-1").SetAppVersion("1.2.3").SetHost(host.c_str());
    // The flag holds for the whole process and is not switched back; ExpectedRecord relies on it
    // being true.
    QuarlinGlobalEnvBuilderBase::SetIsDebug(true);
    wrapper_->InitGlobalEnv(*global);
    DestroyQuarlinGlobalEnvBuilder(&global);
    EXPECT_EQ(global, nullptr);
    std::string name = "zq_crash_reporter";
    QuarlinEnvBuilderBase* instance = CreateQuarlinEnvBuilder(7, name.c_str());
    ASSERT_NE(instance, nullptr);
    name.assign(name.size(), 'x');
    instance->SetProcessName("demo.renderer");
    wrapper_->InitInstanceEnv(*instance);
    DestroyQuarlinEnvBuilder(&instance);
    std::string key = "channel", value = "test";
    wrapper_->AddCrashContext(key.c_str(), value.c_str());
    key = "build";
    value = "41";
    wrapper_->AddCrashContext(key.c_str(), value.c_str());
    // "build" is added a second time to show that the later value replaces the first: the record
    // must hold "42" and no trace of "41".
    value = "42";
    wrapper_->AddCrashContext(key.c_str(), value.c_str());
  }

  // Writes a file to upload under the temporary directory.
  std::string MakeFile(const std::string& name, const std::string& content) {
    // Inputs live under "in", apart from "quarlin_spool", so SpoolEntries does not count them.
    zq::test::WriteFileOrFail(root_.path() / "in" / name, content);
    return root_.Child("in/" + name);
  }

  // The entry directories of the spool.
  std::vector<fs::path> SpoolEntries() {
    std::vector<fs::path> entries;
    std::error_code error;
    // With an error code, a spool directory that does not exist gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(root_.path() / "quarlin_spool", error)) {
      entries.push_back(entry.path());
    }
    return entries;
  }

  nlohmann::json ReadRecord(const fs::path& entry) {
    // The last argument turns exceptions off: malformed JSON becomes a discarded value, and the
    // comparison fails without ending the test early.
    return nlohmann::json::parse(zq::test::ReadFileOrEmpty(entry / "record.json"), nullptr, false);
  }

  // Mirrors the settings of MakeWrapper and the fields of RecordingRequest, so a change there
  // needs one here. Lists of pairs that start with a string become JSON objects, whose key order
  // does not matter when compared.
  nlohmann::json ExpectedRecord(const std::string& source, const std::string& host) {
    return {{"kind", "crash"},
            {"file", fs::path(source).filename().string()},
            {"source", source},
            {"context", {{"build", "42"}, {"channel", "test"}}},
            {"global",
             {{"app_id", 7}, {"root_path", root_.Utf8()}, {"channel", "beta"}, {"did", "device-1"},
              {"uid", "user-1"}, {"app_version", "1.2.3"}, {"host", host}, {"debug", true}}},
            {"instance", {{"app_id", 7}, {"name", "zq_crash_reporter"}, {"process_name", "demo.renderer"}}},
            {"crash", {{"time", 1700000000}, {"process_name", "demo.renderer"}, {"app_version", "1.2.3"}}}};
  }

  // Outlives the wrapper, because TearDown runs before the fixture's members are destroyed; queued
  // uploads can still reach their files.
  ScopedTempDir root_;
  QuarlinWrapperBase* wrapper_ = nullptr;
};

// Follows one crash dump from the request to the finished spool entry, comparing the whole record
// so that a missing or an extra field fails.
TEST_F(QuarlinTest, CrashUpload_SpoolsTheFileWithItsRecord) {
  MakeWrapper();
  // The explicit length 7 keeps the zero byte and the two bytes after it, which a plain C string
  // would lose. With "dump" the file has 11 bytes.
  const std::string dump = MakeFile("app_1.dmp", std::string("MDMP\0\x01\x02", 7) + "dump");
  std::string path = dump;
  const RecordingRequest request(path.c_str());
  wrapper_->UploadCrashFile(&request);
  // The request still points at this buffer and the upload may still be queued, so the reported
  // text matches only if the library copied the path.
  path.assign(path.size(), 'x');
  // Destroying the wrapper finishes the queue and ends the worker, so the checks below need
  // neither waiting nor a lock.
  DestroyQuarlinWrapper(&wrapper_);
  EXPECT_EQ(wrapper_, nullptr);

  EXPECT_EQ(request.reports, 1);
  EXPECT_TRUE(request.last_success);
  EXPECT_EQ(request.last_text, dump);
  EXPECT_NE(request.thread, std::this_thread::get_id()) << "reported from the worker";
  const auto entries = SpoolEntries();
  ASSERT_EQ(entries.size(), 1u);
  // Time and random part differ on each run, so only the shape is checked, as in
  // "1700000000_0123456789abcdef".
  EXPECT_TRUE(std::regex_match(entries[0].filename().string(), std::regex(R"(\d+_[0-9a-f]{16})")))
      << entries[0];
  EXPECT_EQ(zq::test::ReadFileOrEmpty(entries[0] / "app_1.dmp"), std::string("MDMP\0\x01\x02", 7) + "dump");
  EXPECT_EQ(ReadRecord(entries[0]), ExpectedRecord(dump, ""));
}

TEST_F(QuarlinTest, FileUpload_RecordHasNoCrashPart) {
  MakeWrapper();
  const std::string file = MakeFile("app_1.dmp.json", R"({"files":[]})");
  const RecordingCallback callback;
  wrapper_->UploadFile(file.c_str(), &callback);
  DestroyQuarlinWrapper(&wrapper_);
  EXPECT_EQ(callback.reports, 1);
  EXPECT_TRUE(callback.last_success);
  EXPECT_NE(callback.thread, std::this_thread::get_id());
  const auto entries = SpoolEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(zq::test::ReadFileOrEmpty(entries[0] / "app_1.dmp.json"), R"({"files":[]})");
  nlohmann::json expected = ExpectedRecord(file, "");
  // The rest of the record must equal that of a crash upload, so the expectation is derived from
  // it rather than written out again.
  expected.erase("crash");
  expected["kind"] = "file";
  EXPECT_EQ(ReadRecord(entries[0]), expected);
}

// Mixes good and bad uploads on one wrapper, to show that a failure neither swallows a report nor
// stops the uploads queued after it.
TEST_F(QuarlinTest, EveryUploadIsReportedExactlyOnce) {
  MakeWrapper();
  const std::string file = MakeFile("a.dmp", "a");
  const std::string missing = root_.Child("in/missing.dmp");
  // In order: a good file, a missing one, no path, and a size of 40 where 80 is required. The
  // order must match request_success.
  const RecordingRequest requests[] = {RecordingRequest(file.c_str()), RecordingRequest(missing.c_str()),
                                       RecordingRequest(nullptr), RecordingRequest(file.c_str(), 40)};
  const bool request_success[] = {true, false, false, false};
  // A directory exists but is not a file that can be copied, so it must fail like a missing path.
  const std::string directory = root_.Child("in");
  const RecordingCallback callbacks[4];
  const char* callback_paths[] = {file.c_str(), missing.c_str(), nullptr, directory.c_str()};
  const bool callback_success[] = {true, false, false, false};
  // The same objects are used in each round, so every one of them must end with three reports.
  for (int round = 0; round < 3; ++round) {
    for (const auto& request : requests) wrapper_->UploadCrashFile(&request);
    for (int i = 0; i < 4; ++i) wrapper_->UploadFile(callback_paths[i], &callbacks[i]);
  }
  // Neither call has anyone to report to, and both must be ignored. Had the second one queued its
  // valid file, the spool would hold seven entries.
  wrapper_->UploadCrashFile(nullptr);
  wrapper_->UploadFile(file.c_str(), nullptr);
  DestroyQuarlinWrapper(&wrapper_);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].reports, 3);
    EXPECT_EQ(requests[i].last_success, request_success[i]);
    EXPECT_EQ(callbacks[i].reports, 3);
    EXPECT_EQ(callbacks[i].last_success, callback_success[i]);
  }
  // Two of the eight uploads in a round succeed, one request and one callback; three rounds make
  // six.
  EXPECT_EQ(SpoolEntries().size(), 6u) << "one entry per successful upload";
}

// Skips MakeWrapper on purpose: without global settings there is no root path to spool under, yet
// the upload must still be reported.
TEST_F(QuarlinTest, NoRootPath_Fails) {
  wrapper_ = CreateQuarlinWrapper();
  ASSERT_NE(wrapper_, nullptr);
  const std::string file = MakeFile("b.dmp", "b");
  const RecordingRequest request(file.c_str());
  wrapper_->UploadCrashFile(&request);
  DestroyQuarlinWrapper(&wrapper_);
  EXPECT_EQ(request.reports, 1);
  EXPECT_FALSE(request.last_success);
}

// Splits a multipart/form-data body into its parts by name.
std::map<std::string, std::string> PartsByName(const std::string& body, const std::string& boundary) {
  std::map<std::string, std::string> parts;
  const std::string delimiter = "--" + boundary;
  // The first delimiter opens the body with no line break before it; the later ones are searched
  // for together with theirs.
  std::size_t start = body.find(delimiter);
  while (start != std::string::npos) {
    start += delimiter.size();
    // Two dashes right after the delimiter mark the end of the body.
    if (body.compare(start, 2, "--") == 0) break;
    const std::size_t head_end = body.find("\r\n\r\n", start);
    // The line break before a delimiter belongs to the delimiter, so it is not counted as content.
    const std::size_t next = body.find("\r\n" + delimiter, start);
    if (head_end == std::string::npos || next == std::string::npos) break;
    const std::string head = body.substr(start, head_end - start);
    const auto name = head.find("name=\"");
    if (name != std::string::npos) {
      // name=" has 6 characters: for name="record" the value starts 6 past the match and the
      // closing quote stands at 12, which leaves a length of 6. The first match wins, so the later
      // filename=" in the same head does no harm. The 4 skips the blank line after the head.
      parts[head.substr(name + 6, head.find('"', name + 6) - name - 6)] =
          body.substr(head_end + 4, next - head_end - 4);
    }
    // Steps over the line break to the delimiter itself, where the loop expects to stand.
    start = next + 2;
  }
  return parts;
}

// Each case runs its own server and wrapper but shares the temporary directory, so the spool
// entries add up over the loop.
TEST_F(QuarlinTest, Host_PostsRecordAndFile) {
  struct Case {
    const char* name;
    int status;
    bool with_scheme;
    bool success;
  } cases[] = {
      {"accepted", 200, true, true},
      {"host without scheme", 201, false, true},
      {"refused by the server", 500, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zq::test::LoopbackHttpServer server(c.status);
    ASSERT_TRUE(server.listening());
    const std::string host = c.with_scheme ? server.url() : server.url().substr(7);
    // Overwrites wrapper_, so the wrapper of the round before must already be destroyed, as it is
    // at the end of each upload below.
    MakeWrapper(host);
    std::string content(300000, '\0');
    // As 7 is odd, each run of 256 bytes holds every byte value once, zero and line break
    // characters included; index 37 gives 259, stored as 3. Text handling anywhere on the way
    // would damage it.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const std::string dump = MakeFile(std::string("post_") + std::to_string(c.status) + ".dmp", content);
    const RecordingRequest request(dump.c_str());
    wrapper_->UploadCrashFile(&request);
    DestroyQuarlinWrapper(&wrapper_);
    EXPECT_EQ(request.reports, 1);
    EXPECT_EQ(request.last_success, c.success);

    const auto requests = server.Requests();
    // One request even after the 500: a refused upload is not sent again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/quarlin/upload");
    const std::string type = requests[0].headers.count("content-type") ? requests[0].headers.at("content-type") : "";
    const std::string prefix = "multipart/form-data; boundary=";
    // rfind from position 0 is a test for the start of the text. It must hold before the rest is
    // taken as the boundary.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const auto parts = PartsByName(requests[0].body, type.substr(prefix.size()));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts.at("file"), content);
    // The record keeps the host as it was given, without the added scheme.
    EXPECT_EQ(nlohmann::json::parse(parts.at("record"), nullptr, false), ExpectedRecord(dump, host));
  }
  EXPECT_EQ(SpoolEntries().size(), 3u) << "the spool copy does not depend on the POST";
}

// Wine's ntdll exports wine_get_version and that of Windows does not. The module is loaded in
// every Windows process, so looking up its handle is enough.
bool RunningUnderWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The POST reads at most 64 KiB of the answer's body and of its head: an
// answer past either fails the upload, however it began, and an endless one
// ends there rather than at the server's 256 MiB.
TEST_F(QuarlinTest, Host_AnswerPastItsLimits_Fails) {
  using Behavior = zq::test::LoopbackHttpServerOptions::Behavior;
  // Equals kMaxResponseBodyBytes, which the exported interface does not show; the two must change
  // together.
  const std::string at_limit(65536, 'r');
  const struct {
    const char* name;
    zq::test::LoopbackHttpServerOptions options;
    bool success;
  } cases[] = {
      {"body at the limit", {.response_body = at_limit}, true},
      {"body a byte past the limit", {.response_body = at_limit + "r"}, false},
      {"endless body", {.response_body = "ok", .behavior = Behavior::kEndlessBody}, false},
      {"endless head", {.behavior = Behavior::kEndlessHead}, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's WinHTTP takes the head's limit without keeping it and reads an
    // endless head for ever: that case is left out under Wine.
    if (c.options.behavior == Behavior::kEndlessHead && RunningUnderWine()) continue;
    zq::test::LoopbackHttpServer server(c.options);
    ASSERT_TRUE(server.listening());
    MakeWrapper(server.url());
    // The index gives each case a file name of its own in the shared directory.
    const std::string dump = MakeFile("answer_" + std::to_string(index++) + ".dmp", "d");
    const RecordingRequest request(dump.c_str());
    wrapper_->UploadCrashFile(&request);
    DestroyQuarlinWrapper(&wrapper_);
    EXPECT_EQ(request.reports, 1);
    EXPECT_EQ(request.last_success, c.success);
    // The request did arrive, so a failure in these cases comes from reading the answer.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST_F(QuarlinTest, Host_Unreachable_Fails) {
  // Declared outside the block because the address is used after its server is gone.
  std::string url;
  {
    zq::test::LoopbackHttpServer server;
    url = server.url();
  }  // nothing listens on that port any more
  MakeWrapper(url);
  const std::string dump = MakeFile("c.dmp", "c");
  const RecordingRequest request(dump.c_str());
  wrapper_->UploadCrashFile(&request);
  DestroyQuarlinWrapper(&wrapper_);
  EXPECT_EQ(request.reports, 1);
  EXPECT_FALSE(request.last_success);
}

}  // namespace
}  // namespace quarlin
