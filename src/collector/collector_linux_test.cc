// The real zq_crash_collector as a process on a free loopback port, sent real
// uploads by the curl command line: gzip and chunked as the reporter sends
// them (compressed with zlib), plain and fixed-length as curl builds them,
// and refused ones. A real crash of the demo, captured by the real reporter,
// is summarised as Breakpad's minidump_stackwalk reads it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/encryptor.h"
#include "config/hex.h"
#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/scoped_temp_dir.h"

extern char** environ;

namespace zq {
namespace {

namespace fs = std::filesystem;

using test::CollectorProcess;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request by the curl command line; |arguments| come before the URL.
HttpAnswer Curl(const fs::path& work, std::vector<std::string> arguments, const std::string& url) {
  const std::string body_file = (work / "answer.txt").string();
  fs::remove(body_file);
  test::ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  options.arguments = {options.program, "-sS", "-o", body_file, "-w", "%{http_code}"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.arguments.push_back(url);
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return {std::atoi(result.standard_output.c_str()), test::ReadFileOrEmpty(body_file)};
}

// |data| as one gzip member, made by zlib.
std::string Gzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

constexpr char kBoundary[] = "---MultipartBoundary-0123456789abcdefABCDEF0123456789---";

// A multipart body laid out as the reporter lays it out: fields, then the
// dump part.
std::string MultipartBody(const std::map<std::string, std::string>& fields,
                          const std::optional<std::string>& dump, const std::string& file_name) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  if (dump) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"" +
            file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *dump + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Pseudo-random bytes (every byte value, CR LF and dashes among them).
std::string DumpBytes(size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1103515245 + 12345;
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

// The names of the files in |dir|.
std::set<std::string> FileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    collector_.emplace(std::vector<std::string>{"--port", "0", "--storage", storage().string()});
    port_ = collector_->Port();
    ASSERT_GT(port_, 0) << collector_->first_line();
  }

  fs::path storage() const { return root_.path() / "storage"; }
  fs::path work() const { return root_.path() / "work"; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  nlohmann::json Record(const std::string& id) const {
    return nlohmann::json::parse(test::ReadFileOrEmpty(storage() / (id + ".json")));
  }

  // Sends |dump| (plain, fixed length) as curl's own multipart form builds it.
  HttpAnswer UploadPlain(const std::string& dump_path, const std::string& query = "") {
    return Curl(work(), {"-F", "prod=ZqDemo", "-F", "ver=2.0", "-F",
                         "upload_file_minidump=@" + dump_path + ";filename=x.dmp"},
                Url("/submit" + query));
  }

  test::ScopedTempDir root_;
  std::optional<CollectorProcess> collector_;
  int port_ = 0;
};

TEST_F(CollectorTest, GzipChunkedUpload_StoresDumpAndRecordAndListsThem) {
  const std::map<std::string, std::string> fields = {
      {"prod", "ZqDemo"},
      {"ver", "1.2.3"},
      {"note", "line one\r\nline \"two\""},
      {"<script>alert(1)</script>", "<b>bold</b> & 'quoted'"},
  };
  const std::string dump = DumpBytes(300000);  // several chunks of 32768 bytes
  // A client's file name never reaches the file system.
  test::WriteFileOrFail(work() / "body.gz", Gzip(MultipartBody(fields, dump, "../escaped.dmp")));
  const auto answer =
      Curl(work(),
           {"-H", "Content-Encoding: gzip", "-H",
            std::string("Content-Type: multipart/form-data; boundary=") + kBoundary, "-H",
            "Transfer-Encoding: chunked", "--data-binary", "@" + (work() / "body.gz").string()},
           Url("/submit?product=ZqDemo&version=1.2.3&guid=0f1e2d3c"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = answer.body;
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;

  EXPECT_EQ(FileNames(storage()), (std::set<std::string>{id + ".dmp", id + ".json"}));
  EXPECT_FALSE(fs::exists(root_.path() / "escaped.dmp"));
  EXPECT_TRUE(test::ReadFileOrEmpty(storage() / (id + ".dmp")) == dump) << "dump bytes differ";
  const auto record = Record(id);
  EXPECT_EQ(record["annotations"], nlohmann::json(fields));
  EXPECT_EQ(record["query"],
            nlohmann::json({{"product", "ZqDemo"}, {"version", "1.2.3"}, {"guid", "0f1e2d3c"}}));
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["remote_address"], "127.0.0.1");
  EXPECT_EQ(record["content_encoding"], "gzip");
  EXPECT_EQ(record["path"], "/submit");
  EXPECT_EQ(record["dump_size"], dump.size());
  EXPECT_EQ(record["dump_file_name"], "../escaped.dmp");
  EXPECT_TRUE(std::regex_match(record["received_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(record["crash"].contains("error")) << "random bytes are no minidump";

  // The record and the dump, back over HTTP.
  EXPECT_EQ(nlohmann::json::parse(Curl(work(), {}, Url("/reports/" + id)).body), record);
  EXPECT_TRUE(Curl(work(), {}, Url("/reports/" + id + "/minidump")).body == dump);
  EXPECT_EQ(Curl(work(), {}, Url("/reports/" + std::string(32, '0'))).status, 404);

  // The page shows the annotations, escaped.
  const auto page = Curl(work(), {}, Url("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(id), std::string::npos);
  EXPECT_NE(page.body.find("<dt>&lt;script&gt;alert(1)&lt;/script&gt;</dt>"
                           "<dd>&lt;b&gt;bold&lt;/b&gt; &amp; &#39;quoted&#39;</dd>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<dd>line one\r\nline &quot;two&quot;</dd>"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);

  // One line per report.
  EXPECT_EQ(collector_->ReadLine().rfind("report " + id + " from 127.0.0.1: 300000 bytes, 4 annotations", 0),
            0u);
}

TEST_F(CollectorTest, PlainFixedLengthUpload_IsStoredAtAnyPath) {
  const std::string dump = DumpBytes(5000);
  test::WriteFileOrFail(work() / "plain.dmp", dump);
  const auto answer =
      Curl(work(), {"-F", "prod=ZqDemo", "-F", "upload_file_minidump=@" + (work() / "plain.dmp").string()},
           Url("/api/upload?guid=abc"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(test::ReadFileOrEmpty(storage() / (answer.body + ".dmp")) == dump);
  const auto record = Record(answer.body);
  EXPECT_EQ(record["annotations"], nlohmann::json({{"prod", "ZqDemo"}}));
  EXPECT_EQ(record["query"], nlohmann::json({{"guid", "abc"}}));
  EXPECT_EQ(record["path"], "/api/upload");
  EXPECT_EQ(record["content_encoding"], "");
}

TEST_F(CollectorTest, BadUploads_Refused400WithoutLeavingFiles) {
  const std::string good = MultipartBody({{"prod", "ZqDemo"}}, DumpBytes(70000), "a.dmp");
  const std::string gzipped = Gzip(good);
  test::WriteFileOrFail(work() / "no_file.gz", Gzip(MultipartBody({{"prod", "ZqDemo"}}, std::nullopt, "")));
  test::WriteFileOrFail(work() / "truncated.gz", gzipped.substr(0, gzipped.size() / 2));
  std::string corrupt = gzipped;
  for (size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  test::WriteFileOrFail(work() / "corrupt.gz", corrupt);
  test::WriteFileOrFail(work() / "not_gzip.gz", good);
  test::WriteFileOrFail(work() / "torn.txt", good.substr(0, good.size() - 40));
  const std::string multipart = std::string("Content-Type: multipart/form-data; boundary=") + kBoundary;
  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string text;
  } cases[] = {
      {"no file part",
       {"-H", "Content-Encoding: gzip", "-H", multipart, "--data-binary", "@" + (work() / "no_file.gz").string()},
       "no upload_file_minidump part in the upload"},
      {"no file part, curl's form", {"-F", "prod=ZqDemo"}, "no upload_file_minidump part in the upload"},
      {"not multipart", {"--data-binary", "upload_file_minidump=x"}, "the upload is not multipart/form-data"},
      {"truncated gzip",
       {"-H", "Content-Encoding: gzip", "-H", multipart, "-H", "Transfer-Encoding: chunked",
        "--data-binary", "@" + (work() / "truncated.gz").string()},
       "the upload body could not be read"},
      {"corrupt gzip",
       {"-H", "Content-Encoding: gzip", "-H", multipart, "--data-binary", "@" + (work() / "corrupt.gz").string()},
       "the upload body could not be read"},
      {"plain body announced as gzip",
       {"-H", "Content-Encoding: gzip", "-H", multipart, "--data-binary", "@" + (work() / "not_gzip.gz").string()},
       "the upload body could not be read"},
      {"multipart without its end",
       {"-H", multipart, "--data-binary", "@" + (work() / "torn.txt").string()},
       "the upload body could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = Curl(work(), c.arguments, Url("/submit"));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body.rfind(c.text, 0), 0u) << answer.body;
    EXPECT_TRUE(FileNames(storage()).empty());
    EXPECT_EQ(collector_->ReadLine().rfind("refused upload from 127.0.0.1 to /submit: 400 ", 0), 0u);
  }
  // Still serving.
  test::WriteFileOrFail(work() / "good.gz", gzipped);
  EXPECT_EQ(Curl(work(), {"-H", "Content-Encoding: gzip", "-H", multipart, "--data-binary",
                          "@" + (work() / "good.gz").string()},
                 Url("/submit"))
                .status,
            200);
}

// The output of Breakpad's minidump_stackwalk for |dump|.
std::string Stackwalk(const fs::path& dump) {
  test::ChildProcessOptions options;
  options.program = test::MinidumpToolPath("minidump_stackwalk");
  options.arguments = {options.program, dump.string()};
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  return result.standard_output;
}

std::string WithoutBlanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

TEST_F(CollectorTest, RealCrash_SummaryAgreesWithStackwalk) {
  // The reporter's configuration names the application (its dump folder).
  const fs::path crash_root = root_.path() / "crash";
  fs::create_directories(crash_root / "config" / "ZqDemo");
  std::string ciphertext;
  ASSERT_TRUE(EncryptConfig(R"({"zq_crash_reporter":{"app_name":"ZqDemo"}})", &ciphertext));
  test::WriteFileOrFail(crash_root / "config" / "zq_crash_reporter_config.dat", HexEncode(ciphertext));

  for (const std::string kind : {"segv", "abort", "fpe"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(crash_root / "ZqDemo");
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_demo");
    options.arguments = {options.program, "--crash=" + kind, "--handoff=args", "--type=renderer"};
    options.environment = {{"TMPDIR", crash_root.string()},
                           {"HOME", crash_root.string()},
                           {"XDG_CONFIG_HOME", (crash_root / "config").string()},
                           {"crash_report_app_name", "ZqDemo"}};
    ASSERT_TRUE(test::RunChildProcess(options).started);
    fs::path dump;
    for (const auto& entry : fs::directory_iterator(crash_root / "ZqDemo")) {
      const std::string name = entry.path().string();
      if (name.ends_with(".dmp") && !name.ends_with("_full.dmp")) dump = entry.path();
    }
    ASSERT_FALSE(dump.empty()) << "the reporter wrote no dump";

    const auto answer = UploadPlain(dump.string());
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto crash = Record(answer.body)["crash"];
    ASSERT_TRUE(crash.contains("reason")) << crash.dump();

    const std::string walk = Stackwalk(dump);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(walk, match, std::regex("Crash reason: +(.+)\n"))) << walk;
    EXPECT_EQ(WithoutBlanks(crash["reason"]), WithoutBlanks(match[1]));
    ASSERT_TRUE(std::regex_search(walk, match, std::regex("Crash address: (0x[0-9a-f]+)\n")));
    EXPECT_EQ(std::stoull(crash["address"].get<std::string>(), nullptr, 16),
              std::stoull(match[1].str(), nullptr, 16));
    // The crashing thread's first frame: "module + offset".
    ASSERT_TRUE(std::regex_search(walk, match, std::regex(R"(\(crashed\)\n 0  (\S+) \+ (0x[0-9a-f]+)\n)")))
        << walk.substr(0, 2000);
    ASSERT_TRUE(crash.contains("module")) << crash.dump();
    EXPECT_EQ(fs::path(crash["module"].get<std::string>()).filename(), match[1].str());
    EXPECT_EQ(crash["module_offset"], match[2].str());
    EXPECT_EQ(crash["instruction_pointer"].is_string(), true);

    const auto page = Curl(work(), {}, Url("/")).body;
    EXPECT_NE(page.find("<b>" + crash["reason"].get<std::string>() + "</b><br>at " +
                        crash["address"].get<std::string>() + "<br>in " +
                        crash["module"].get<std::string>() + " + " +
                        crash["module_offset"].get<std::string>()),
              std::string::npos);
  }
}

TEST(CollectorCommandLine, RefusesBadUsageStorageAndPorts) {
  test::ScopedTempDir root;
  test::WriteFileOrFail(root.path() / "a_file", "x");
  const auto run = [](std::vector<std::string> arguments) {
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_collector");
    arguments.insert(arguments.begin(), options.program);
    options.arguments = arguments;
    return test::RunChildProcess(options);
  };
  const struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string error;
  } cases[] = {
      {{"--bogus"}, 2, "zq_crash_collector: unknown option --bogus (see --help)\n"},
      {{"--port"}, 2, "zq_crash_collector: --port needs a value (see --help)\n"},
      {{"--port", "70000"}, 2, "zq_crash_collector: --port 70000 is not a port number 0..65535\n"},
      {{"--port=0", "--storage", (root.path() / "a_file" / "sub").string()}, 1,
       "zq_crash_collector: cannot create storage directory " + (root.path() / "a_file" / "sub").string()},
      {{"--port=0", "--address", "192.0.2.1", "--storage", root.Child("s")}, 1,
       "zq_crash_collector: cannot listen on 192.0.2.1 port 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const auto result = run(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.standard_error.rfind(c.error, 0), 0u) << result.standard_error;
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    EXPECT_EQ(result.standard_output, "");
  }

  // A port in use.
  CollectorProcess first({"--port", "0", "--storage", root.Child("s")});
  ASSERT_GT(first.Port(), 0);
  const auto second = run({"--port", std::to_string(first.Port()), "--storage", root.Child("s")});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.standard_error.rfind("zq_crash_collector: cannot listen on 127.0.0.1 port " +
                                            std::to_string(first.Port()),
                                        0),
            0u)
      << second.standard_error;
  // SIGTERM: a clean stop.
  int status = -1;
  EXPECT_EQ(first.Stop(&status), "zq_crash_collector stopped\n");
  EXPECT_EQ(status, 0);

  const auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(std::regex_match(version.standard_output, std::regex("zq_crash_collector \\d+\\.\\d+\\.\\d+\n")));
  const auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.standard_output.find("--storage DIR"), std::string::npos);
}

}  // namespace
}  // namespace zq
