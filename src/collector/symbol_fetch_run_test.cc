// The symbol fetch as a new user meets it, with real components end to end:
// the real zq_crash_collector fetches the C library's debug file from
// Debian's debuginfod server for a real crash of the demo, uploaded by the
// real reporter, and a PE image's PDB (built as MSVC users build them) from
// a folder in the Windows symbol-server layout served by Python's
// http.server; the real zq_dump_syms converts both, and the reports are
// walked again with the symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/debuginfod_server.h"
#include "test_support/folder_http_server.h"
#include "test_support/minidump_builder.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/symbol_file_fixture.h"

// A namespace of its own: the test sources are compiled together (unity build).
namespace zq::fetch_run {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kLibc[] = "/lib/x86_64-linux-gnu/libc.so.6";

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request by the curl command line; |arguments| come before the URL.
HttpAnswer Curl(const fs::path& work, std::vector<std::string> arguments, const std::string& url) {
  const fs::path body = work / "answer.txt";
  fs::remove(body);
  test::ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  options.arguments = {options.program, "-sS", "-o", body.string(), "-w", "%{http_code}"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.arguments.push_back(url);
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return {std::atoi(result.standard_output.c_str()), test::ReadFileOrEmpty(body)};
}

json GetJson(const fs::path& work, const std::string& url) {
  const HttpAnswer answer = Curl(work, {}, url);
  EXPECT_EQ(answer.status, 200) << url;
  return json::parse(answer.body, nullptr, false);
}

// The first match of |pattern|'s group 1 in |text|, empty when none.
std::string Match(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

// The build id of the ELF file |path| as readelf reads it.
std::string BuildIdOf(const std::string& path) {
  test::ChildProcessOptions options;
  options.program = "/usr/bin/readelf";
  options.arguments = {options.program, "-n", path};
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return Match(result.standard_output, R"(Build ID: ([0-9a-f]+))");
}

// The collector's output lines up to the first that holds |text| (which it
// returns); empty when the output ends or stays silent first.
std::string LineHolding(test::CollectorProcess& collector, const std::string& text, std::vector<std::string>* seen) {
  for (std::string line; !(line = collector.ReadLine()).empty();) {
    seen->push_back(line);
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

// The id of the next report walked, from its walk line; empty when none is.
std::string NextWalkedReport(test::CollectorProcess& collector, std::string* line) {
  *line = collector.ReadWalkLine();
  return Match(*line, "^report ([0-9a-f]{32}) walked: ");
}

// Crashes the built demo with --crash=|kind|; its reporter uploads the dump
// to |submit_url|, as an application configured for the collector does.
void CrashDemoInto(const fs::path& root, const std::string& kind, const std::string& submit_url) {
  fs::create_directories(root / "config" / "ZqDemo");
  test::WriteEncryptedConfig(root / "config" / "zq_crash_reporter_config.dat",
                             {{"zq_crash_reporter", {{"app_name", "ZqDemo"}, {"crashpad_server_url", submit_url}}}});
  test::ChildProcessOptions options;
  options.program = test::ProgramPath("zq_crash_demo");
  options.arguments = {options.program, "--crash=" + kind, "--handoff=args"};
  options.environment = {{"TMPDIR", root.string()},
                         {"HOME", root.string()},
                         {"XDG_CONFIG_HOME", (root / "config").string()},
                         {"crash_report_app_name", "ZqDemo"}};
  EXPECT_TRUE(test::RunChildProcess(options).started);
}

// The collector on a free port over |storage| with |arguments| added, and
// the demo's own symbols uploaded to it as a developer uploads them.
class FetchingCollector {
 public:
  FetchingCollector(const fs::path& root, std::vector<std::string> arguments) : work_(root / "work") {
    fs::create_directories(work_);
    arguments.insert(arguments.begin(), {"--port", "0", "--storage", (root / "storage").string(), "--dump-syms",
                                         test::ProgramPath("zq_dump_syms")});
    process_.emplace(arguments);
    base_ = "http://127.0.0.1:" + std::to_string(process_->Port());
  }
  test::CollectorProcess& process() { return *process_; }
  const fs::path& work() const { return work_; }
  std::string Url(const std::string& path) const { return base_ + path; }
  fs::path symbols() const { return work_.parent_path() / "storage" / "symbols"; }
  bool started() const { return process_->Port() > 0; }

  void UploadDemoSymbols() {
    const auto dumped = test::RunDumpSyms({test::ProgramPath("zq_crash_demo")});
    ASSERT_EQ(dumped.exit_code, 0) << dumped.standard_error;
    test::WriteFileOrFail(work_ / "demo.sym", dumped.standard_output);
    const auto stored = Curl(work_, {"--data-binary", "@" + (work_ / "demo.sym").string()}, Url("/symbols"));
    ASSERT_EQ(stored.status, 200) << stored.body;
  }
  // Uploads the dump |bytes| as curl's multipart form builds it.
  void UploadDump(const std::string& bytes) {
    test::WriteFileOrFail(work_ / "built.dmp", bytes);
    const auto answer = Curl(work_, {"-F", "prod=ZqDemo", "-F", "ver=2.0", "-F",
                                     "upload_file_minidump=@" + (work_ / "built.dmp").string() + ";filename=x.dmp"},
                             Url("/submit"));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

 private:
  fs::path work_;
  std::string base_;
  std::optional<test::CollectorProcess> process_;
};

// The crashed thread's frames of a report's JSON; empty when it has none.
json CrashedFrames(const json& report) {
  for (const auto& thread : report["stacks"].value("threads", json::array())) {
    if (thread.value("crashed", false)) return thread.value("frames", json::array());
  }
  return json::array();
}

TEST(SymbolFetchRun, DebuginfodGivesTheCLibrarysSymbolsForARealCrash_AskedOnce) {
  test::ScopedTempDir root;
  const std::string build_id = BuildIdOf(kLibc);
  ASSERT_EQ(build_id.size(), 40u) << "no build id read from " << kLibc;
  const fs::path debug_file = fs::path("/usr/lib/debug/.build-id") / build_id.substr(0, 2) /
                              (build_id.substr(2) + ".debug");
  ASSERT_TRUE(fs::is_regular_file(debug_file))
      << debug_file << " is missing: run scripts/setup (it installs libc6-dbg, the C library's debug files)";
  fs::create_directories(root.path() / "served");
  fs::create_directories(root.path() / "debuginfod");
  fs::copy_file(debug_file, root.path() / "served" / "libc.so.6.debug");
  test::DebuginfodServer server(root.path() / "served", root.path() / "debuginfod", build_id);
  ASSERT_FALSE(server.url().empty());

  FetchingCollector collector(root.path(), {"--debuginfod", server.url()});
  ASSERT_TRUE(collector.started()) << collector.process().first_line();
  ASSERT_NO_FATAL_FAILURE(collector.UploadDemoSymbols());
  CrashDemoInto(root.path() / "crash", "abort", collector.Url("/submit"));
  std::string walk;
  const std::string id = NextWalkedReport(collector.process(), &walk);
  ASSERT_FALSE(id.empty()) << walk;

  std::vector<std::string> seen;
  const std::string fetched = LineHolding(collector.process(), "symbols of libc.so.6 ", &seen);
  EXPECT_NE(fetched.find(" fetched from " + server.url() + "/buildid/" + build_id + "/debuginfo"), std::string::npos)
      << fetched << "\nafter:\n" << testing::PrintToString(seen);
  // The report walked again with the C library's symbols.
  EXPECT_EQ(NextWalkedReport(collector.process(), &walk), id) << walk;
  const json report = GetJson(collector.work(), collector.Url("/reports/" + id + ".json"));
  const json frames = CrashedFrames(report);
  std::vector<std::string> libc_functions;
  for (const auto& frame : frames) {
    if (frame.value("module", "") != "libc.so.6") continue;
    EXPECT_TRUE(frame.contains("function")) << frame.dump();
    libc_functions.push_back(frame.value("function", ""));
  }
  ASSERT_FALSE(libc_functions.empty()) << frames.dump();
  EXPECT_TRUE(std::any_of(libc_functions.begin(), libc_functions.end(), [](const std::string& name) {
    return std::regex_search(name, std::regex("abort|raise|pthread_kill"));
  })) << testing::PrintToString(libc_functions);
  // Unwound through the C library's frames into the demo's own. (A build
  // without optimisation may lay the next function out right after the call
  // of abort(), which never returns: the return address then names that
  // function, ahead of CrashWithAbort.)
  const std::string signature = report["report"].value("signature", "");
  EXPECT_NE(signature.find("CrashWithAbort | "), std::string::npos) << signature;
  EXPECT_EQ(signature.find("libc.so.6+0x"), std::string::npos) << signature;
  const json group =
      GetJson(collector.work(), collector.Url("/groups/" + report["report"].value("group", "") + ".json"));
  EXPECT_EQ(group["group"].value("signature", ""), signature);
  EXPECT_EQ(group["group"].value("signature", "").find("libc.so.6+0x"), std::string::npos);

  // A second crash: the C library's symbols are in the store, the server is
  // not asked again. A dump naming a module no server has follows it through
  // the fetcher, whose line says the second crash's modules were all seen.
  const int asked = server.RequestsFor(build_id);
  CrashDemoInto(root.path() / "crash", "abort", collector.Url("/submit"));
  const std::string second = NextWalkedReport(collector.process(), &walk);
  ASSERT_FALSE(second.empty()) << walk;
  EXPECT_NE(second, id);
  EXPECT_EQ(walk.find("libc.so.6+0x"), std::string::npos) << walk;
  test::TestModule barrier{0x7f0000000000, 0x1000, 0, 0, "/opt/barrier/libbarrier.so", "LEpB"};
  barrier.cv_record += std::string(20, '\x5a');  // the build id 5a5a...
  ASSERT_NO_FATAL_FAILURE(collector.UploadDump(test::BuildModuleListMinidump({barrier})));
  const std::string missed = LineHolding(collector.process(), "symbols of libbarrier.so ", &seen);
  EXPECT_NE(missed.find("are on no symbol server"), std::string::npos) << missed;
  EXPECT_EQ(server.RequestsFor(build_id), asked);
  // The server's log counts what it was asked: the barrier's two places.
  EXPECT_EQ(server.RequestsFor("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"), 2);
}

// The ids of a PE image as llvm-readobj reads them.
struct PeIds {
  std::string cv_record;  // RSDS, the GUID as stored, the age, the PDB path
  std::string debug_id;   // GUID in upper case and the age in lower case
  std::uint32_t time_date_stamp = 0;
  std::uint32_t size_of_image = 0;
  std::string code_id;  // time stamp (8 digits, upper case) and size (lower case)
};

PeIds ReadPeIds(const fs::path& image) {
  const auto readobj = [&](const char* what) {
    test::ChildProcessOptions options;
    options.program = "/usr/bin/llvm-readobj-14";
    options.arguments = {options.program, what, image.string()};
    const auto result = test::RunChildProcess(options);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_output;
  };
  const std::string debug = readobj("--coff-debug-directory");
  const std::string headers = readobj("--file-headers");
  PeIds ids;
  unsigned b[16] = {};
  EXPECT_EQ(std::sscanf(Match(debug, R"(PDBGUID: \(([0-9A-F ]+)\))").c_str(),
                        "%x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                        &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14], &b[15]),
            16)
      << debug;
  const auto age = static_cast<std::uint32_t>(std::stoul("0" + Match(debug, R"(PDBAge: (\d+))")));
  ids.cv_record = "RSDS";
  for (const unsigned byte : b) ids.cv_record += static_cast<char>(byte);
  for (int i = 0; i < 4; ++i) ids.cv_record += static_cast<char>(age >> (8 * i));
  ids.cv_record += Match(debug, R"(PDBFileName: (\S+))") + std::string(1, '\0');
  char text[64];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15], age);
  ids.debug_id = text;
  ids.time_date_stamp =
      static_cast<std::uint32_t>(std::stoul("0" + Match(headers, R"(TimeDateStamp: .*\(0x([0-9A-F]+)\))"), nullptr, 16));
  ids.size_of_image = static_cast<std::uint32_t>(std::stoul("0" + Match(headers, R"(SizeOfImage: (\d+))")));
  std::snprintf(text, sizeof text, "%08X%x", ids.time_date_stamp, ids.size_of_image);
  ids.code_id = text;
  return ids;
}

TEST(SymbolFetchRun, WindowsSymbolServerFolderGivesAPdbsSymbols_AndAnotherBuildsPdbIsRefused) {
  test::ScopedTempDir root;
  const test::BuiltFixture fixture = test::BuildFixture(root.path() / "first", test::FixtureKind::kPeWithPdb);
  const test::BuiltFixture other = test::BuildFixture(root.path() / "other", test::FixtureKind::kPeWithPdb);
  ASSERT_FALSE(fixture.binary.empty());
  ASSERT_FALSE(other.binary.empty());
  const PeIds ids = ReadPeIds(fixture.binary);
  ASSERT_EQ(ids.debug_id.size(), 33u);
  ASSERT_NE(ids.debug_id, ReadPeIds(other.binary).debug_id);
  const test::TestModule module{0x140000000, ids.size_of_image, ids.time_date_stamp, 0, "C:\\app\\fixture.exe",
                                ids.cv_record};

  struct Case {
    const char* what;
    fs::path pdb;  // served as fixture.pdb
    bool stored;
  } cases[] = {{"the image's own PDB", fixture.pdb, true}, {"the PDB of another build", other.pdb, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path scene = root.path() / (c.stored ? "own" : "other_build");
    const fs::path served = scene / "served";
    fs::create_directories(served / "fixture.pdb" / ids.debug_id);
    fs::create_directories(served / "fixture.exe" / ids.code_id);
    fs::copy_file(c.pdb, served / "fixture.pdb" / ids.debug_id / "fixture.pdb");
    fs::copy_file(fixture.binary, served / "fixture.exe" / ids.code_id / "fixture.exe");
    test::FolderHttpServer server(served);
    ASSERT_FALSE(server.url().empty());

    FetchingCollector collector(scene, {"--symbol-server", server.url()});
    ASSERT_TRUE(collector.started()) << collector.process().first_line();
    ASSERT_NO_FATAL_FAILURE(collector.UploadDump(test::BuildModuleListMinidump({module})));
    std::string walk;
    const std::string id = NextWalkedReport(collector.process(), &walk);
    ASSERT_FALSE(id.empty()) << walk;
    std::vector<std::string> seen;
    const std::string line = LineHolding(collector.process(), "symbols of fixture.pdb " + ids.debug_id, &seen);
    const fs::path stored = collector.symbols() / "fixture.pdb" / ids.debug_id / "fixture.sym";
    if (c.stored) {
      EXPECT_NE(line.find(" fetched from " + server.url() + "/fixture.pdb/" + ids.debug_id + "/fixture.pdb"),
                std::string::npos)
          << line << "\nafter:\n" << testing::PrintToString(seen);
      const test::ParsedSymbols symbols = test::ParseSymbolFile(test::ReadFileOrEmpty(stored));
      EXPECT_EQ(symbols.module, "MODULE windows x86_64 " + ids.debug_id + " fixture.pdb");
      EXPECT_NE(symbols.Function("fixture::Compute"), nullptr);
      EXPECT_NE(symbols.Function("main"), nullptr);
      EXPECT_TRUE(symbols.problems.empty()) << testing::PrintToString(symbols.problems);
      EXPECT_EQ(NextWalkedReport(collector.process(), &walk), id) << walk;  // walked again
    } else {
      // The line says which file was refused and zq_dump_syms' reason.
      EXPECT_NE(line.find("are on no symbol server (zq_dump_syms on " + server.url() + "/fixture.pdb/" +
                          ids.debug_id + "/fixture.pdb: exit code 1: "),
                std::string::npos)
          << line;
      EXPECT_NE(line.find("is not the one the image names"), std::string::npos) << line;
      EXPECT_FALSE(fs::exists(stored.parent_path())) << line;
      // Still serving.
      EXPECT_EQ(Curl(collector.work(), {}, collector.Url("/groups.json")).status, 200);
    }
    int status = -1;
    collector.process().Stop(&status);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace zq::fetch_run
