// Uploads in the shape Electron's crash reporter sends them (its Crashpad
// handler: a gzip'd multipart form with the fields _productName, _version,
// prod, ver, ptype, process_type, platform, guid and the extra ones, the
// dump in the part upload_file_minidump), written here by hand since
// Electron cannot run on these machines, carrying a real dump of the demo.
// The real collector files them by the application's product, version and
// process type, in the same groups and columns as its own reporter's.
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// Crashpad's boundary: "---MultipartBoundary-", 32 letters and digits, "---".
constexpr char kCrashpadBoundary[] = "---MultipartBoundary-vK3xQ9bT2mW7cR5nY8pL4hJ6dF1gS0aZ---";

// |data| as one gzip member (zlib), as Crashpad compresses the body.
std::string GzipMember(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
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

// The form as Crashpad's multipart builder writes it: each field a part
// with its name, the fields in their keys' order, then the dump.
std::string CrashpadForm(const std::map<std::string, std::string>& fields, const std::string& dump) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += std::string("--") + kCrashpadBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  body += std::string("--") + kCrashpadBoundary +
          "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
          "filename=\"5e1286fc-da97-479e-918b-6bfb0c3d1c72.dmp\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" +
          dump + "\r\n";
  return body + "--" + kCrashpadBoundary + "--\r\n";
}

// curl's answer to one request: its body, after the status on the first line.
std::string CurlRequest(const std::vector<std::string>& arguments, const std::string& url) {
  test::ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  options.arguments = {options.program, "-sS", "-w", "\n%{http_code}"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.arguments.push_back(url);
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  const std::size_t last = result.standard_output.rfind('\n');
  if (last == std::string::npos) return "(no answer)";
  return result.standard_output.substr(last + 1) + "\n" + result.standard_output.substr(0, last);
}

nlohmann::json GetJson(const std::string& url) {
  const std::string answer = CurlRequest({}, url);
  EXPECT_EQ(answer.substr(0, 4), "200\n") << answer.substr(0, 300);
  return nlohmann::json::parse(answer.substr(answer.find('\n') + 1), nullptr, false);
}

TEST(ElectronUploads, FiledByTheApplicationsProductVersionAndProcessType) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  const fs::path dump = test::CaptureDemoCrash(root.path() / "crash", "segv", {"--type=renderer"});
  ASSERT_FALSE(dump.empty());
  const std::string dump_bytes = test::ReadFileOrEmpty(dump);
  test::CollectorProcess collector({"--port", "0", "--storage", (root.path() / "storage").string()});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  const std::string base = "http://127.0.0.1:" + std::to_string(collector.Port());

  // Electron's fields (its documentation of crashReporter): prod is always
  // "Electron" and ver Electron's version; the application's are
  // _productName and _version; extra's members are fields of their own.
  const std::map<std::string, std::string> electron = {
      {"_companyName", "Acme"},   {"_productName", "Notes"}, {"_version", "3.1.0"},
      {"guid", "5e1286fc-da97-479e-918b-6bfb0c3d1c72"},     {"platform", "linux"},
      {"prod", "Electron"},       {"ver", "31.2.0"},         {"note_count", "12"}};
  std::vector<std::string> ids;
  for (const std::string type : {"renderer", "gpu-process", "utility"}) {
    std::map<std::string, std::string> fields = electron;
    fields["process_type"] = type;
    fields["ptype"] = type;
    const fs::path body = work / ("electron_" + type + ".gz");
    test::WriteFileOrFail(body, GzipMember(CrashpadForm(fields, dump_bytes)));
    const std::string answer = CurlRequest(
        {"-H", std::string("Content-Type: multipart/form-data; boundary=") + kCrashpadBoundary, "-H",
         "Content-Encoding: gzip", "-H", "User-Agent: Crashpad/0.8.0", "--data-binary", "@" + body.string()},
        base + "/crash-reports");
    ASSERT_EQ(answer.substr(0, 4), "200\n") << answer;
    ids.push_back(answer.substr(4));
  }
  // This project's reporter, for the same application's main process.
  {
    const fs::path body = work / "own.gz";
    test::WriteFileOrFail(
        body, GzipMember(CrashpadForm({{"_productName", "Notes"}, {"_version", ""}, {"prod", "Notes"},
                                       {"app_version", "3.1.0"}, {"ver", ""}, {"ptype", "browser"},
                                       {"process_type", "browser"}, {"platform", "linux"}},
                                      dump_bytes)));
    const std::string answer = CurlRequest(
        {"-H", std::string("Content-Type: multipart/form-data; boundary=") + kCrashpadBoundary, "-H",
         "Content-Encoding: gzip", "--data-binary", "@" + body.string()},
        base + "/submit?product=Notes&version=");
    ASSERT_EQ(answer.substr(0, 4), "200\n") << answer;
    ids.push_back(answer.substr(4));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(collector.ReadWalkLine().rfind("report ", 0), 0u);
  }

  const std::vector<std::string> types = {"renderer", "gpu-process", "utility", "browser"};
  std::string group;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(types[i]);
    const nlohmann::json report = GetJson(base + "/reports/" + ids[i] + ".json")["report"];
    EXPECT_EQ(report["product"], "Notes");
    EXPECT_EQ(report["version"], "3.1.0");
    EXPECT_EQ(report["process_type"], types[i]);
    EXPECT_EQ(report["platform"], "linux");
    EXPECT_EQ(report["stacks"], "walked");
    if (group.empty()) group = report["group"].get<std::string>();
    EXPECT_EQ(report["group"], group) << "the same crash, another group";
  }
  const nlohmann::json listed = GetJson(base + "/groups.json?product=Notes&version=3.1.0");
  ASSERT_EQ(listed["groups"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["groups"][0]["count"], 4);
  EXPECT_EQ(listed["groups"][0]["products"], nlohmann::json({"Notes"}));
  EXPECT_EQ(listed["groups"][0]["process_types"],
            nlohmann::json({"browser", "gpu-process", "renderer", "utility"}));
  EXPECT_EQ(GetJson(base + "/groups.json?product=Electron")["group_count"], 0);
  EXPECT_EQ(GetJson(base + "/groups.json?version=31.2.0")["group_count"], 0);
  // The extra field and the company are kept with the report.
  const nlohmann::json record = GetJson(base + "/reports/" + ids[0] + "/record");
  EXPECT_EQ(record["annotations"]["note_count"], "12");
  EXPECT_EQ(record["user_agent"], "Crashpad/0.8.0");
}

}  // namespace
}  // namespace zq
