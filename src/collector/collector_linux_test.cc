// The real zq_crash_collector as a process on a free loopback port, sent real
// uploads by the curl command line: gzip and chunked as the reporter sends
// them (compressed with zlib), plain and fixed-length as curl builds them,
// and refused ones. A real crash of the demo, captured by the real reporter,
// is summarised as Breakpad's minidump_stackwalk reads it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/cut_text.h"
#include "collector/guarded_http_server.h"
#include "collector/html_page.h"
#include "collector/stack_walk.h"
#include "collector/stacks_section.h"
#include "config/encryptor.h"
#include "config/hex.h"
#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/hostile_report_linux.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"

// Starts the collector as a child process on a temporary storage directory, sends it requests,
// then compares three things: the HTTP answers, the files left in the storage and the lines the
// collector prints. Requests go through Curl(), or through RawClient where a connection has to
// stay slow or unfinished; bodies come from MultipartBody() and DumpBytes(), compressed by Gzip(),
// GzipWriter or GzipAfterEmptyBlocks(). Tests on CollectorTest share its way of starting a
// collector, while those that need other options construct their own CollectorProcess. Printed
// lines are read one after another, so a test has to take each expected line before it looks for
// the next. Stacks are walked after an upload is answered, so ReadWalkLine() has to come before
// checks on walked stacks.
extern char** environ;

namespace zq {
namespace {

namespace fs = std::filesystem;

using test::CollectorProcess;

// What one curl call brought back. The status is curl's %{http_code}, which is 000 when no
// response arrived, so 0 here means no HTTP answer at all.
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string headers;
};

// One request by the curl command line; |arguments| come before the URL.
HttpAnswer Curl(const fs::path& work, std::vector<std::string> arguments, const std::string& url) {
  // The answer goes to fixed names under |work|, so two calls running at the same time need
  // different directories; the eight parallel views further down give each thread its own.
  const std::string body_file = (work / "answer.txt").string();
  const std::string header_file = (work / "answer_headers.txt").string();
  // An answer left by the previous call would otherwise be read as this one's when curl fails
  // before it writes anything.
  fs::remove(body_file);
  fs::remove(header_file);
  test::ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  // The body and headers go to files, which leaves the status code alone on standard output, where
  // -w prints it. -sS drops the progress meter but keeps error messages.
  options.arguments = {options.program, "-sS", "-o", body_file, "-D", header_file, "-w", "%{http_code}"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.arguments.push_back(url);
  const auto result = test::RunChildProcess(options);
  // Without -f curl exits with 0 for a 404 or 503 too, so a non-zero code means the transfer
  // itself failed, for example because --max-time ran out.
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return {std::atoi(result.standard_output.c_str()), test::ReadFileOrEmpty(body_file),
          test::ReadFileOrEmpty(header_file)};
}

// |data| as one gzip member, made by zlib.
std::string Gzip(const std::string& data) {
  // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
  // trailer instead of its own format.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound() is an upper limit for input of this size, so one deflate() call with Z_FINISH
  // has room for everything and must end with Z_STREAM_END.
  std::string out(deflateBound(&stream, data.size()), '\0');
  // zlib declares its input pointer without const by default, but deflate() does not write through
  // it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; total_out is what was really produced.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The value as the Content-Type header names it. In the body each delimiter puts two more dashes
// in front, and the closing one also two behind.
constexpr char kBoundary[] = "---MultipartBoundary-0123456789abcdefABCDEF0123456789---";

// A multipart body laid out as the reporter lays it out: fields, then the
// dump part.
std::string MultipartBody(const std::map<std::string, std::string>& fields,
                          const std::optional<std::string>& dump, const std::string& file_name) {
  // Fields come out in the map's order, sorted by name, and names and values are copied as they
  // are. The caller has to keep quotes out of names and the boundary out of values and dump, or
  // the form would be split in the wrong place.
  std::string body;
  for (const auto& [name, value] : fields) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  // Without a dump the form is still well formed, but has no file part: the case in which the
  // collector has to name the missing part.
  if (dump) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"" +
            file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *dump + "\r\n";
  }
  // The closing delimiter is what tells a complete form from a torn one. With no fields and no
  // dump it is the whole body.
  return body + "--" + kBoundary + "--\r\n";
}

// Pseudo-random bytes (every byte value, CR LF and dashes among them).
std::string DumpBytes(size_t size) {
  // The start value is fixed, so the same size gives the same bytes in each run and a test can
  // compare what was stored with what it sent. A shorter result is the beginning of a longer one.
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1103515245 + 12345;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: with an odd
    // factor and an odd addend the lowest bit just alternates between 0 and 1.
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

// The names of the report files in |dir|: not the index, the symbols, the
// storage's lock or the walked stacks, which come and go behind the answers.
std::set<std::string> FileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // The prefix also covers the -wal and -shm files that SQLite keeps beside the index. A
    // leftover .part file is not filtered out, so it shows up in the comparisons as something an
    // upload left behind.
    if (!name.starts_with("index.sqlite3") && name != "symbols" && name != "collector.lock" &&
        !name.ends_with(".stacks.json")) {
      names.insert(name);
    }
  }
  return names;
}

// Gives each test a collector of its own on an empty storage. Files a test makes belong in work(),
// so that whatever appears in storage() is the collector's doing.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    // Port 0 lets the system pick a free port, so that tests can run side by side. The storage
    // directory is not made here: the collector has to create it.
    collector_.emplace(std::vector<std::string>{"--port", "0", "--storage", storage().string()});
    port_ = collector_->Port();
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so tests can rely on a
    // usable port_.
    ASSERT_GT(port_, 0) << collector_->first_line();
  }

  fs::path storage() const { return root_.path() / "storage"; }
  fs::path work() const { return root_.path() / "work"; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Parsing empty text throws, so a report without its record file ends the test here rather than
  // in a later comparison.
  nlohmann::json Record(const std::string& id) const {
    return nlohmann::json::parse(test::ReadFileOrEmpty(storage() / (id + ".json")));
  }

  // Sends |dump| (plain, fixed length) as curl's own multipart form builds it.
  HttpAnswer UploadPlain(const std::string& dump_path, const std::string& query = "") {
    // |query| is appended as it stands, so a caller that passes one has to include the leading
    // question mark.
    return Curl(work(), {"-F", "prod=ZqDemo", "-F", "ver=2.0", "-F",
                         "upload_file_minidump=@" + dump_path + ";filename=x.dmp"},
                Url("/submit" + query));
  }

  // Checks the page and JSON twin of the report |id| of the demo's crash
  // |dump|: OS and CPU as minidump_stackwalk -m tells them, the demo listed
  // first as the main module with |symbols| as its symbols' cell, and the
  // threads whose scanned tail the twin marks set apart on the page.
  void ExpectDemoPage(const fs::path& dump, const std::string& id, const std::string& symbols);

  // Declared before collector_ and so destroyed after it: the directory is removed once the
  // collector's object is gone.
  test::ScopedTempDir root_;
  // Optional because the collector is started in SetUp(), when the storage path is known, and
  // because the index test replaces it with a second one on the same storage.
  std::optional<CollectorProcess> collector_;
  // Belongs to the collector now in collector_. Whoever restarts that has to set this again, since
  // port 0 may give another number; Url() uses it.
  int port_ = 0;
};

// Follows one upload through all the places it should show up: the two files, the record's fields,
// the HTTP downloads, the escaped page and the printed line. The field names and values carry
// markup, quotes and a line break, so a layer that alters or fails to escape them shows.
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
  // --data-binary sends the file byte for byte, whereas curl's -d would strip line breaks and so
  // ruin the gzip data. The chunked header makes curl send the body without a Content-Length.
  const auto answer =
      Curl(work(),
           {"-H", "Content-Encoding: gzip", "-H",
            std::string("Content-Type: multipart/form-data; boundary=") + kBoundary, "-H",
            "Transfer-Encoding: chunked", "--data-binary", "@" + (work() / "body.gz").string()},
           Url("/submit?product=ZqDemo&version=1.2.3&guid=0f1e2d3c"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = answer.body;
  // The id becomes the stem of the file names and a part of the URLs, so it is held to 32
  // lower-case hex digits, which leaves no room for path separators.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;

  // An exact match of the set also proves that no temporary file is left once the answer is out.
  // Taken relative to the storage, the client's name would have landed in the root directory,
  // which the next check looks at.
  EXPECT_EQ(FileNames(storage()), (std::set<std::string>{id + ".dmp", id + ".json"}));
  EXPECT_FALSE(fs::exists(root_.path() / "escaped.dmp"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 binary bytes.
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
  // A dump that cannot be read is still accepted and stored; the record holds the error in place
  // of a crash summary.
  EXPECT_TRUE(record["crash"].contains("error")) << "random bytes are no minidump";

  // The record and the dump, back over HTTP.
  EXPECT_EQ(nlohmann::json::parse(Curl(work(), {}, Url("/reports/" + id + "/record")).body), record);
  EXPECT_TRUE(Curl(work(), {}, Url("/reports/" + id + "/minidump")).body == dump);
  // An id of the right shape that no report has.
  EXPECT_EQ(Curl(work(), {}, Url("/reports/" + std::string(32, '0'))).status, 404);

  // The report's page shows the annotations, escaped; the list links it.
  EXPECT_NE(Curl(work(), {}, Url("/")).body.find("/reports/" + id), std::string::npos);
  const auto page = Curl(work(), {}, Url("/reports/" + id));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<td class=\"mono\">&lt;script&gt;alert(1)&lt;/script&gt;</td>"
                           "<td class=\"mono\" style=\"white-space:pre-wrap\">&lt;b&gt;bold&lt;/b&gt; &amp; "
                           "&#39;quoted&#39;</td>"),
            std::string::npos)
      << page.body;
  // The line break inside the value reaches the page unchanged and only the quotes are turned into
  // entities.
  EXPECT_NE(page.body.find(">line one\r\nline &quot;two&quot;</td>"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);

  // One line per report.
  EXPECT_EQ(collector_->ReadLine().rfind("report " + id + " from 127.0.0.1: 300000 bytes, 4 annotations", 0),
            0u);
}

// Here curl builds the form itself, with its own boundary and a Content-Length, and sends it to a
// path other than /submit. The guid in the URL has to end up under the record's query and not
// among its annotations.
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

// The bad bodies are all derived from one good form, each damaged in a single way. All go to the
// same collector, so the storage has to be empty after each one, and the undamaged form at the end
// has to be accepted.
TEST_F(CollectorTest, BadUploads_Refused400WithoutLeavingFiles) {
  const std::string good = MultipartBody({{"prod", "ZqDemo"}}, DumpBytes(70000), "a.dmp");
  const std::string gzipped = Gzip(good);
  test::WriteFileOrFail(work() / "no_file.gz", Gzip(MultipartBody({{"prod", "ZqDemo"}}, std::nullopt, "")));
  test::WriteFileOrFail(work() / "truncated.gz", gzipped.substr(0, gzipped.size() / 2));
  std::string corrupt = gzipped;
  // Bytes 20 to 59 lie behind the 10-byte gzip header, so the body still looks like gzip and the
  // damage shows only while it is being inflated. XOR with a non-zero value changes each of these
  // bytes for certain.
  for (size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  test::WriteFileOrFail(work() / "corrupt.gz", corrupt);
  // The uncompressed form under a gzip header: it begins with dashes instead of the gzip
  // signature.
  test::WriteFileOrFail(work() / "not_gzip.gz", good);
  // The closing delimiter is 62 bytes long: 2 dashes, 56 of boundary, 2 dashes and the line break.
  // Cutting 40 leaves its first 22, so the dump part is followed by a delimiter that never
  // completes.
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
    // rfind() with position 0 looks at the beginning only, so this reads as "starts with". The
    // same form is used for printed lines throughout.
    EXPECT_EQ(answer.body.rfind(c.text, 0), 0u) << answer.body;
    EXPECT_TRUE(FileNames(storage()).empty());
    // Takes the line of this very refusal. If it were left unread, the next case would be compared
    // with it.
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

// The output of Breakpad's minidump_stackwalk for |dump| (-m: its
// machine-readable output).
std::string Stackwalk(const fs::path& dump, bool machine_readable = false) {
  test::ChildProcessOptions options;
  options.program = test::MinidumpToolPath("minidump_stackwalk");
  options.arguments = {options.program, dump.string()};
  // The option goes between the program name and the dump path, because the walker expects options
  // first.
  if (machine_readable) options.arguments.insert(options.arguments.begin() + 1, "-m");
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  return result.standard_output;
}

// Makes two texts comparable that differ in spacing alone: "SIGSEGV /SEGV_MAPERR" and "SIGSEGV /
// SEGV_MAPERR" both become "SIGSEGV/SEGV_MAPERR".
std::string WithoutBlanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

void CollectorTest::ExpectDemoPage(const fs::path& dump, const std::string& id, const std::string& symbols) {
  SCOPED_TRACE(symbols);
  // The matches below hold iterators into this string, so it has to be a named variable that
  // outlives them and is not changed.
  const std::string walk = Stackwalk(dump, true);
  std::smatch os, cpu;
  // Group 1 is just the start of the line; the name and the version are groups 2 and 3. Leaving
  // the line break out of the character sets keeps a match within one line.
  ASSERT_TRUE(std::regex_search(walk, os, std::regex("(^|\n)OS\\|([^|\n]*)\\|([^|\n]*)"))) << walk.substr(0, 2000);
  ASSERT_TRUE(std::regex_search(walk, cpu, std::regex("(^|\n)CPU\\|([^|\n]*)\\|([^|\n]*)")));
  const std::string page = Curl(work(), {}, Url("/reports/" + id)).body;
  EXPECT_NE(page.find("<tr><th>OS</th><td>" + collector::HtmlEscape(os[2].str() + " " + os[3].str()) + "</td></tr>"),
            std::string::npos)
      << walk.substr(0, 300) << page.substr(0, 3000);
  EXPECT_NE(page.find("<tr><th>CPU</th><td>" + collector::HtmlEscape(cpu[2].str() + " " + cpu[3].str()) + "</td></tr>"),
            std::string::npos);
  // The demo's row comes first in the modules' table.
  const auto modules = page.find("<h2>Modules (");
  ASSERT_NE(modules, std::string::npos) << page.substr(0, 3000);
  // Searching for a row that opens with a td passes over a heading row made of th cells.
  const auto first_row = page.find("<tr><td", modules);
  const auto row_end = page.find("</tr>", first_row);
  ASSERT_NE(row_end, std::string::npos);
  // The 5 takes in the closing tag itself, so that the last cell can be checked together with the
  // end of the row.
  const std::string row = page.substr(first_row, row_end - first_row + 5);
  EXPECT_NE(row.find(">zq_crash_demo <span class=\"dim\">(main)</span></td>"), std::string::npos) << row;
  EXPECT_TRUE(row.ends_with(symbols + "</tr>")) << row;

  const auto twin = nlohmann::json::parse(Curl(work(), {}, Url("/reports/" + id + ".json")).body);
  const auto& modules_walked = twin["stacks"]["modules"];
  // The two arrays run in parallel: entry i of symbols_held speaks about module i. Without equal
  // sizes the index used below would mean nothing.
  ASSERT_EQ(twin["symbols_held"].size(), modules_walked.size());
  std::size_t demo = 0;
  while (demo < modules_walked.size() && !modules_walked[demo]["main"].get<bool>()) ++demo;
  // The main module is looked up by its flag, as the JSON need not list it first the way the page
  // does. The search stops at the size when no module has the flag, so this has to hold before the
  // index is used.
  ASSERT_LT(demo, modules_walked.size());
  EXPECT_EQ(fs::path(modules_walked[demo]["code_file"].get<std::string>()).filename(), "zq_crash_demo");
  // The expected flag comes from the cell the caller passed: the "yes" cell stands for true, and a
  // different text for false.
  EXPECT_EQ(twin["symbols_held"][demo], symbols == "<td>yes</td>");
  EXPECT_EQ(twin["stacks"]["os"], os[2].str());
  // Every frame says whether it is in its thread's scanned tail, which comes
  // last; the page sets each such tail apart.
  std::size_t tails = 0;
  // Checks that each thread's scanned frames form one run at its end, and counts the threads that
  // have such a run. Flags of false, false, true, true add one tail; a false after a true fails.
  for (const auto& thread : twin["stacks"]["threads"]) {
    bool in_tail = false;
    for (const auto& frame : thread["frames"]) {
      ASSERT_TRUE(frame["scanned_tail"].is_boolean()) << frame.dump();
      EXPECT_TRUE(frame["scanned_tail"].get<bool>() || !in_tail);
      // Adds 1 on the step from an ordinary frame to a scanned one, so a tail counts once however
      // many frames it has. This has to come before in_tail is updated.
      tails += !in_tail && frame["scanned_tail"].get<bool>();
      in_tail = frame["scanned_tail"].get<bool>();
    }
  }
  std::size_t dividers = 0;
  // The first search also asks for the divider row, so a page whose tails have no divider counts
  // none. The counts can agree only while the page leaves out no thread or frame that starts a
  // tail.
  for (auto at = page.find("<tbody class=\"scanned\"><tr class=\"divider\">"); at != std::string::npos;
       at = page.find("<tbody class=\"scanned\">", at + 1)) {
    ++dividers;
  }
  EXPECT_EQ(dividers, tails);
  std::printf("%zu module(s), %zu thread(s), %zu scanned tail(s)\n", modules_walked.size(),
              twin["stacks"]["threads"].size(), tails);
}

// Takes minidump_stackwalk as the measure twice: for the summary that the upload writes into the
// record, then for the stacks walked afterwards. Three kinds of crash have to end in three groups.
TEST_F(CollectorTest, RealCrash_SummaryAgreesWithStackwalk) {
  const fs::path crash_root = root_.path() / "crash";
  for (const std::string kind : {"segv", "abort", "fpe"}) {
    SCOPED_TRACE(kind);
    const fs::path dump = test::CaptureDemoCrash(crash_root, kind, {"--type=renderer"});
    ASSERT_FALSE(dump.empty());

    const auto answer = UploadPlain(dump.string());
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Read straight after the answer, without waiting for the walk: the summary is already part of
    // the stored record by then.
    const auto crash = Record(answer.body)["crash"];
    ASSERT_TRUE(crash.contains("reason")) << crash.dump();

    const std::string walk = Stackwalk(dump);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(walk, match, std::regex("Crash reason: +(.+)\n"))) << walk;
    EXPECT_EQ(WithoutBlanks(crash["reason"]), WithoutBlanks(match[1]));
    ASSERT_TRUE(std::regex_search(walk, match, std::regex("Crash address: (0x[0-9a-f]+)\n")));
    // Compared as numbers, because the two may pad an address differently: 0x0 and
    // 0x0000000000000000 are the same address.
    EXPECT_EQ(std::stoull(crash["address"].get<std::string>(), nullptr, 16),
              std::stoull(match[1].str(), nullptr, 16));
    // The crashing thread's first frame: "module + offset".
    ASSERT_TRUE(std::regex_search(walk, match, std::regex(R"(\(crashed\)\n 0  (\S+) \+ (0x[0-9a-f]+)\n)")))
        << walk.substr(0, 2000);
    ASSERT_TRUE(crash.contains("module")) << crash.dump();
    EXPECT_EQ(fs::path(crash["module"].get<std::string>()).filename(), match[1].str());
    EXPECT_EQ(crash["module_offset"], match[2].str());
    EXPECT_EQ(crash["instruction_pointer"].is_string(), true);

    // Walked behind the answer: the crashed thread's first frame as
    // minidump_stackwalk prints it, and the report in a group of its own.
    EXPECT_EQ(collector_->ReadWalkLine().rfind("report " + answer.body + " walked: ", 0), 0u);
    // Fetched after the walk line was read, since the stacks may not exist before that. The
    // crashed thread is expected first in the array, whatever its place in the dump.
    const auto report = nlohmann::json::parse(Curl(work(), {}, Url("/reports/" + answer.body + ".json")).body);
    const auto& frame = report["stacks"]["threads"][0]["frames"][0];
    EXPECT_TRUE(report["stacks"]["threads"][0]["crashed"]);
    EXPECT_EQ(frame["module"], match[1].str());
    EXPECT_EQ(frame["offset"], match[2].str());
    // Breakpad's word for a frame taken from the thread's saved registers rather than found by
    // unwinding, which holds for the innermost frame.
    EXPECT_EQ(frame["trust"], "context");
    EXPECT_EQ(WithoutBlanks(report["report"]["reason"]), WithoutBlanks(crash["reason"]));
    const auto group =
        nlohmann::json::parse(Curl(work(), {}, Url("/groups/" + report["report"]["group"].get<std::string>() + ".json")).body);
    // The temporary storage is new and each kind crashes in its own way, so a count above 1 would
    // mean that two kinds were put into the same group.
    EXPECT_EQ(group["group"]["count"], 1);
    EXPECT_EQ(group["reports"][0]["id"], answer.body);
  }
  EXPECT_EQ(nlohmann::json::parse(Curl(work(), {}, Url("/groups.json")).body)["group_count"], 3);
}

// Symbols arriving for a module that reports use: those reports are walked
// again, named by the symbols, and move to the group of their new signature.
TEST_F(CollectorTest, SymbolsArriving_WalkReportsAgainIntoTheirNewGroup) {
  const fs::path dump = test::CaptureDemoCrash(root_.path() / "crash", "segv");
  ASSERT_FALSE(dump.empty());
  const auto answer = UploadPlain(dump.string());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = answer.body;
  // Takes the line of the first walk, so that the next walk line read is the one caused by the
  // symbols. Without symbols the signature is module plus offset.
  EXPECT_NE(collector_->ReadWalkLine().find(" walked: zq_crash_demo+0x"), std::string::npos);
  const auto before = nlohmann::json::parse(Curl(work(), {}, Url("/reports/" + id + ".json")).body)["report"];
  const auto demo_page = [&](const char* symbols) { ExpectDemoPage(dump, id, symbols); };
  demo_page("<td class=\"warn\">no</td>");

  test::ChildProcessOptions dump_syms;
  dump_syms.program = test::MinidumpToolPath("dump_syms");
  dump_syms.arguments = {dump_syms.program, test::ProgramPath("zq_crash_demo")};
  // dump_syms reads the very program that crashed, so the symbols' module id matches the one in
  // the dump. Its standard output is the symbol file.
  const auto symbols = test::RunChildProcess(dump_syms);
  ASSERT_EQ(symbols.exit_code, 0);
  test::WriteFileOrFail(work() / "demo.sym", symbols.standard_output);
  const auto stored = Curl(work(), {"--data-binary", "@" + (work() / "demo.sym").string()}, Url("/symbols"));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body.rfind("stored zq_crash_demo/", 0), 0u) << stored.body;

  // No new dump is sent: the upload of the symbols alone has to make the collector walk the stored
  // report once more.
  const std::string line = collector_->ReadWalkLine();
  EXPECT_EQ(line.rfind("report " + id + " walked: CrashWithNullWrite", 0), 0u) << line;
  const auto after = nlohmann::json::parse(Curl(work(), {}, Url("/reports/" + id + ".json")).body);
  demo_page("<td>yes</td>");
  EXPECT_NE(after["report"]["group"], before["group"]);
  EXPECT_NE(after["report"]["crashed_frame"].get<std::string>().find("zq_crash_demo.cc : "), std::string::npos)
      << after["report"].dump();
  // The report was the old group's sole member, so once it has moved that group is gone and not
  // listed as an empty one.
  EXPECT_EQ(Curl(work(), {}, Url("/groups/" + before["group"].get<std::string>())).status, 404);
  const auto groups = nlohmann::json::parse(Curl(work(), {}, Url("/groups.json")).body);
  ASSERT_EQ(groups["groups"].size(), 1u);
  EXPECT_EQ(groups["groups"][0]["signature"], after["report"]["signature"]);

  // A symbol file with a path in its MODULE line is refused with the reason.
  test::WriteFileOrFail(work() / "bad.sym", "MODULE Linux x86_64 0123ABCD ../../escape\nFUNC 0 1 0 f\n");
  const auto refused = Curl(work(), {"--data-binary", "@" + (work() / "bad.sym").string()}, Url("/symbols"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("MODULE"), std::string::npos) << refused.body;
}

// A gzip member built piece by piece, so that large inflated sizes cost the
// test no memory.
class GzipWriter {
 public:
  GzipWriter() {
    EXPECT_EQ(deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  }
  ~GzipWriter() { deflateEnd(&stream_); }
  // With Z_NO_FLUSH zlib may keep input back, so the output is complete only after Finish().
  void Add(const std::string& data) { Deflate(data, Z_NO_FLUSH); }
  // Ends the gzip member and moves the result out, so it is called once and nothing may be added
  // afterwards.
  std::string Finish() {
    Deflate({}, Z_FINISH);
    return std::move(out_);
  }

 private:
  void Deflate(const std::string& data, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    int result;
    // A full buffer may mean that more output is waiting, so the loop runs on until some room is
    // left. When finishing it also has to see Z_STREAM_END, as the trailer may not be written yet.
    // By the end all input is consumed, so |data| need not outlive the call.
    do {
      char buffer[65536];
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      result = deflate(&stream_, flush);
      // avail_out is the room left over: with 1000 of the 65536 bytes unused, 64536 are appended.
      out_.append(buffer, sizeof buffer - stream_.avail_out);
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  }

  z_stream stream_{};
  // The compressed result is kept whole in memory; only the input is passed through in pieces.
  std::string out_;
};

// |data| as gzip that opens with |empty_blocks| empty stored blocks: raw
// bytes that inflate to nothing.
std::string GzipAfterEmptyBlocks(const std::string& data, size_t empty_blocks) {
  // A minimal gzip header written by hand. The length is given because the literal holds zero
  // bytes, at which a plain C string would end.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  // Each stored block takes 5 bytes: one for a block that is not the last, then the length 0 and
  // its complement. 250000 of them make 1.25 MB of input with no output.
  for (size_t i = 0; i < empty_blocks; ++i) out.append("\0\0\0\xff\xff", 5);
  z_stream stream{};
  // Negative window bits give raw deflate data with no header or trailer, since both are written
  // by hand around it here.
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string raw(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(raw.data());
  stream.avail_out = static_cast<uInt>(raw.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  raw.resize(stream.total_out);
  deflateEnd(&stream);
  out += raw;
  // The trailer holds the checksum and the size of the inflated data, and the empty blocks add
  // nothing to either.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (const uLong word : {crc, static_cast<uLong>(data.size())}) {
    // Gzip stores both numbers with the low byte first: a size of 258 is written as 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((word >> (8 * i)) & 0xff));
  }
  return out;
}

// The pid of the collector child process storing into |storage|.
pid_t CollectorPid(const fs::path& storage) {
  // Linux lists children per thread that started them, so each thread of the test has to be asked,
  // not just the main one.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(test::ReadFileOrEmpty(task.path() / "children"));
    for (pid_t pid; children >> pid;) {
      const auto command = test::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
      // Arguments in cmdline are separated by zero bytes, so name and storage are searched for
      // separately. The storage path tells this collector from others that run at the same time.
      if (command.find("zq_crash_collector") != std::string::npos &&
          command.find(storage.string()) != std::string::npos) {
        return pid;
      }
    }
  }
  // Callers check for a value above 0 before they use it in a /proc path.
  return -1;
}

// A figure in kB from /proc/<pid>/status ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& name) {
  std::istringstream status(test::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a name from matching a longer one that begins the same way. atol() skips the
    // blanks before the number and stops at the unit behind it. A figure that is not there gives
    // -1.
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizer's own memory hides the collector's
#else
// With this value the tests assert their memory bounds; under the address sanitizer they just
// print the figures.
constexpr bool kSanitized = false;
#endif

// A plain TCP connection to the collector.
class RawClient {
 public:
  // Close-on-exec keeps the curl processes started meanwhile from inheriting the socket. Otherwise
  // the connection could stay open after this object has closed its own descriptor.
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawClient() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice. Tests therefore hold
  // clients through unique_ptr in their vectors.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the collector has closed the connection.
  bool Send(const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. A partial write counts as a failure too.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // What the collector has sent so far, without waiting.
  std::string Received() {
    std::string received;
    char buffer[4096];
    // Ends on a closed connection, on an error and when nothing is waiting, so an empty result
    // does not tell these apart. The bytes are taken off the socket and a second call does not
    // return them again.
    for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      received.append(buffer, static_cast<size_t>(got));
    }
    return received;
  }
  // True when the collector has closed the connection (with or without an
  // answer before).
  bool ClosedByServer() {
    // Throws away what it reads in order to get to the end of the stream, so an answer that
    // matters has to be fetched with Received() first.
    char buffer[4096];
    while (true) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      // 0 is an orderly close. Errors such as a reset connection count as closed as well; "nothing
      // there yet" and an interrupted call do not.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (got < 0) return false;
    }
  }

 private:
  int fd_;
};

// One row of hostile uploads: what is sent by curl and what comes back.
struct HostileCase {
  const char* name;
  std::vector<std::string> arguments;  // before the URL
  int status;
  // Left empty, it matches whatever comes back, and the check of the printed line is left out as
  // well.
  std::string text;  // how the answer starts
};

// Sends each case to |collector| and checks its answer, its line, and that
// the storage stays empty; then that the collector still takes uploads.
void ExpectRefused(CollectorProcess& collector, const fs::path& work, const fs::path& storage,
                   const std::vector<HostileCase>& cases) {
  const std::string url = "http://127.0.0.1:" + std::to_string(collector.Port()) + "/submit";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = Curl(work, c.arguments, url);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body.rfind(c.text, 0), 0u) << answer.body;
    // Checked after each case, so the failure names the case that left something behind.
    EXPECT_TRUE(FileNames(storage).empty());
    if (!c.text.empty()) {
      EXPECT_NE(collector.ReadLine().find(": " + std::to_string(c.status) + " " + c.text), std::string::npos);
    }
  }
  // This report stays in the storage, so the function can run only once for each storage: a second
  // call would find it where nothing is expected.
  test::WriteFileOrFail(work / "good.dmp", DumpBytes(1000));
  EXPECT_EQ(Curl(work, {"-F", "upload_file_minidump=@" + (work / "good.dmp").string()}, url).status, 200);
}

// Sends one small request that inflates to half a gigabyte of field names. It has to be refused at
// the 1 MiB limit for fields, and the process figures before and after show that the names were
// not gathered in memory.
TEST_F(CollectorTest, ManyLongFieldNames_RefusedWithMemoryBackNearIdle) {
  // 128k distinct field names of 4 KiB: 1.3 MB of gzip, 512 MiB inflated.
  GzipWriter gzip;
  // With the seven digits added below, a name has 4097 bytes. Counting from 1000000 keeps each
  // number at seven digits and each name different.
  const std::string filler(4090, 'n');
  for (int i = 0; i < 128 * 1024; ++i) {
    gzip.Add(std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
             std::to_string(1000000 + i) + filler + "\"\r\n\r\nv\r\n");
  }
  // No fields here, so this adds the dump part and the closing delimiter: the form is complete and
  // its field names are the one thing to refuse.
  gzip.Add(MultipartBody({}, DumpBytes(100), "a.dmp"));
  test::WriteFileOrFail(work() / "names.gz", gzip.Finish());
  const pid_t pid = CollectorPid(storage());
  ASSERT_GT(pid, 0);
  // The current and the highest memory use, both taken before the upload, so that just the growth
  // is judged later.
  const long idle_kb = StatusKb(pid, "VmRSS"), idle_peak_kb = StatusKb(pid, "VmHWM");

  ExpectRefused(*collector_, work(), storage(),
                {{"128k names of 4 KiB", {"-H", "Content-Encoding: gzip", "-H",
                                          std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
                                          "--data-binary", "@" + (work() / "names.gz").string()},
                  413, "form field names and values larger than 1 MiB"}});
  const long after_kb = StatusKb(pid, "VmRSS"), peak_kb = StatusKb(pid, "VmHWM");
  std::printf("collector VmRSS %ld kB idle, %ld kB after; VmHWM %ld kB idle, %ld kB after\n", idle_kb,
              after_kb, idle_peak_kb, peak_kb);
  if (!kSanitized) {
    // The peak may grow by 32 MiB, a sixteenth of the inflated size, and 16 MiB may stay in use
    // afterwards. Both figures include the good upload with which ExpectRefused() ends.
    EXPECT_LT(peak_kb - idle_peak_kb, 32 * 1024);
    EXPECT_LT(after_kb - idle_kb, 16 * 1024);
  }
}

// Each case goes past one bound: size on the wire, size inflated, field data, a part's header, the
// number of header lines or the request head. A limit of 2 MiB lets small bodies reach it.
TEST(CollectorLimits, HostileUploads_RefusedWithinTheirBoundsLeavingNothing) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work", storage = root.path() / "storage";
  fs::create_directories(work);
  CollectorProcess collector({"--port", "0", "--storage", storage.string(), "--max-upload-mib", "2"});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  const std::string form = std::string("Content-Type: multipart/form-data; boundary=") + kBoundary;
  // Returns the path behind an @, the form in which --data-binary names a file. The field case
  // cuts the @ off with substr(1), because curl's form syntax marks a file's content with <
  // instead.
  const auto file = [&](const std::string& name, const std::string& content) {
    test::WriteFileOrFail(work / name, content);
    return "@" + (work / name).string();
  };
  GzipWriter bomb;  // 8 MiB of zeros before the form: inflated, though no part holds them
  for (int i = 0; i < 8; ++i) bomb.Add(std::string(1 << 20, '\0'));
  bomb.Add(MultipartBody({{"prod", "ZqDemo"}}, DumpBytes(100), "a.dmp"));
  // Zlib can do little with these bytes, so compressed or not this form of 3 MiB is over the limit
  // of 2 MiB.
  const std::string large = MultipartBody({}, DumpBytes(3 << 20), "a.dmp");
  std::vector<std::string> header_lines;
  for (int i = 0; i < 150; ++i) header_lines.insert(header_lines.end(), {"-H", "X-" + std::to_string(i) + ": v"});
  // Only the path is needed here; the file itself is written on the next line, before curl runs.
  header_lines.insert(header_lines.end(), {"-F", "upload_file_minidump=@" + (work / "good.dmp").string()});
  test::WriteFileOrFail(work / "good.dmp", DumpBytes(1000));

  // The sizes pick the bound that answers. A field value of exactly 1 MiB goes over once its name
  // is added. The empty blocks come to about 1.25 MB, below the 2 MiB limit, so they have to be
  // refused for yielding no data and not for their size.
  ExpectRefused(collector, work, storage, {
      {"field values over 1 MiB", {"-F", "note=<" + file("note", std::string(1 << 20, 'v')).substr(1), "-F",
       "upload_file_minidump=@" + (work / "good.dmp").string()},
       413, "form field names and values larger than 1 MiB"},
      {"zeros inflated before the form", {"-H", "Content-Encoding: gzip", "-H", form, "-H",
       "Transfer-Encoding: chunked", "--data-binary", file("bomb.gz", bomb.Finish())},
       413, "upload larger than 2 MiB"},
      {"a dump inflated over the limit", {"-H", "Content-Encoding: gzip", "-H", form, "--data-binary",
       file("large.gz", Gzip(large))}, 413, "upload larger than 2 MiB"},
      {"a fixed length over the limit", {"-H", form, "--data-binary", file("large", large)},
       413, "upload larger than 2 MiB"},
      {"a chunked body over the limit", {"-H", form, "-H", "Transfer-Encoding: chunked",
       "--data-binary", file("large", large)}, 413, "upload larger than 2 MiB"},
      {"compressed data that inflates to nothing", {"-H", "Content-Encoding: gzip", "-H", form,
       "--data-binary", file("empty_blocks.gz", GzipAfterEmptyBlocks(MultipartBody({}, DumpBytes(100), "a.dmp"), 250000))},
       400, "the upload body could not be read"},
      {"a form part header over 16 KiB", {"-H", form, "--data-binary", file("long_header",
       std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(17000, 'n') + "\"\r\n\r\nv\r\n--" + kBoundary + "--\r\n")},
       413, "a form part's header is larger than 16 KiB"},
      {"150 header lines", header_lines, 431, "too many header lines"},
      {"a request head over 64 KiB", {"-H", "X-Long: " + std::string(70000, 'h'), "-F",
       "upload_file_minidump=@" + (work / "good.dmp").string()}, 400, ""},
  });
  // A body with another method is not read into memory.
  const auto put = Curl(work, {"-X", "PUT", "--data-binary", "@" + (work / "large").string()},
                        "http://127.0.0.1:" + std::to_string(collector.Port()) + "/");
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, "only uploads (POST) carry a body\n");
}

TEST_F(CollectorTest, SlowClients_NeitherHoldOthersNorOutliveTheirTimeOut) {
  using Clock = std::chrono::steady_clock;
  // Eight clients sending their request heads a byte every 2 s.
  std::vector<std::unique_ptr<RawClient>> slow;
  // RawClient can be neither copied nor moved, hence the pointers.
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    // The head stops in the middle of a header line, with no blank line to end it, so the
    // collector has to go on waiting for the rest.
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  const auto start = Clock::now();
  // An ordinary page has to arrive within 5 s while the eight slow requests are open.
  EXPECT_EQ(Curl(work(), {"--max-time", "5"}, Url("/")).status, 200);

  // The time-out of a request: 10 s of waiting for its client, and the time
  // its bytes take at 32 KiB/s.
  size_t open = slow.size();
  while (open > 0 && Clock::now() - start < std::chrono::seconds(15)) {
    // A byte every 2 s would keep renewing a time-out that counts silence alone, so just a limit
    // on the whole request can end these clients.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    open = 0;
    // The clients still connected are counted anew in each round. A closed one is not written to,
    // as the check comes first, and a failed send counts as closed too.
    for (auto& client : slow) open += !client->ClosedByServer() && client->Send("x");
  }
  EXPECT_EQ(open, 0u) << "slow clients still connected after 15 s";
}

// Forty uploads trickling their bodies at 7.5 KB/s (the old allowance, 10 s
// per 64 KiB, never cut them, and they took every worker): half the workers
// read bodies at most, the other uploads are answered 503 at once, and pages
// are served meanwhile.
TEST_F(CollectorTest, SlowUploads_TakeHalfTheWorkersAtMostWhilePagesAreServed) {
  std::vector<std::unique_ptr<RawClient>> uploads;
  for (int i = 0; i < 40; ++i) {
    uploads.push_back(std::make_unique<RawClient>(port_));
    // The head is complete and announces 10 MB, so the collector gets as far as reading a body
    // whose end does not come in this test.
    ASSERT_TRUE(uploads.back()->Send("POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n"
                                     "Content-Type: multipart/form-data; boundary=b\r\n\r\n--b\r\n"));
  }
  std::atomic<bool> stop = false;
  // Until the join below the checks are EXPECTs: an ASSERT would return early and destroy a thread
  // that is still joinable, which ends the program.
  std::thread trickle([&] {
    const std::string piece(750, 'd');
    while (!stop) {
      // The result is ignored on purpose: the refused uploads get closed, and sending to them
      // fails without harm to the others.
      for (auto& upload : uploads) upload->Send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Gives all forty uploads time to be taken up or refused before the pages are asked for.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const char* path : {"/", "/groups.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Curl(work(), {"--max-time", "10"}, Url(path)).status, 200);
  }
  stop = true;
  trickle.join();
  size_t busy = 0;
  for (auto& upload : uploads) {
    const std::string answer = upload->Received();
    // No answer yet means that this upload is among those whose body is still being read.
    if (answer.empty()) continue;
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\ntoo many uploads at once, try again later\n"), std::string::npos) << answer;
    ++busy;
  }
  // An exact count: fewer refusals would mean that too many bodies are read at once, more that
  // places were left unused.
  EXPECT_EQ(busy, uploads.size() - collector::kMaxBodiesAtOnce);
  // One line for each refusal. They all read the same, so the order in which the uploads were
  // refused does not matter.
  for (size_t i = 0; i < busy; ++i) {
    EXPECT_EQ(collector_->ReadLine(),
              "refused request from 127.0.0.1 to /submit: 503 too many uploads at once, try again later");
  }
}

TEST_F(CollectorTest, ConnectionsBeyondWorkersAndQueue_Answered503AtOnce) {
  // 32 connections held by the workers, then 64 waiting for one.
  std::vector<std::unique_ptr<RawClient>> held;
  // Two waves with a pause after each: the workers have to pick up the first 32 before the next 64
  // arrive. Sent all at once, some could find the queue full while workers are still free.
  for (const int count : {32, 64}) {
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<RawClient>(port_));
      // Unfinished heads again, so that each worker stays occupied by its client.
      ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The 97th connection, after 32 with the workers and 64 in the queue. The 2 s limit shows that
  // it is turned away without waiting for its turn.
  const auto busy = Curl(work(), {"--max-time", "2"}, Url("/"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy\n");
  // Closing all the clients frees workers and queue, and the next request has to be served
  // normally.
  held.clear();
  EXPECT_EQ(Curl(work(), {"--max-time", "5"}, Url("/")).status, 200);
}

TEST_F(CollectorTest, Sigterm_StopsWithin2sWhileAClientIsSlow) {
  RawClient slow(port_);
  ASSERT_TRUE(slow.Send("POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n"
                        "Content-Type: multipart/form-data; boundary=b\r\n\r\n--b\r\n"));
  // Time for a worker to start reading the body, so that the signal arrives in the middle of an
  // upload.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  const std::string rest = collector_->Stop(&status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(status, 0);
  EXPECT_NE(rest.find("zq_crash_collector stopped\n"), std::string::npos) << rest;
  // The upload was cut off half way and must not leave a partial dump behind.
  EXPECT_TRUE(FileNames(storage()).empty());
}

// The longest run of |c| in |text|.
size_t LongestRun(const std::string& text, char c) {
  size_t longest = 0, run = 0;
  // The second argument updates |run| and passes on the new value: in "xxaxxx" it goes 1, 2, 0, 1,
  // 2, 3, so the result for x is 3.
  for (const char d : text) longest = std::max(longest, run = d == c ? run + 1 : 0);
  return longest;
}

// A report built to make its page as large as a client can: a real crash
// whose thread list repeats the crashed thread 200 times, walked with the
// demo's symbols renamed to 8000-byte names (the old page: 13 MB, and eight
// views at once took the collector to 820 MiB). The page stays
// small and says what it leaves out, eight views at once cost little memory,
// and the JSON twin has every thread.
TEST(CollectorPages, HostileReport_PageBoundedAndTheJsonWhole) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work", storage = root.path() / "storage";
  fs::create_directories(work);
  const auto report = test::BuildHostileReport(root.path() / "crash", 200, 8000);
  ASSERT_FALSE(report.dump.empty());
  test::WriteFileOrFail(work / "crafted.dmp", report.dump);
  test::WriteFileOrFail(work / "crafted.sym", report.symbols);
  // Walking 200 threads with these symbols may take long. A generous limit keeps the walk from
  // being cut off, which would leave no stacks to show.
  CollectorProcess collector({"--port", "0", "--storage", storage.string(), "--walk-timeout-s", "600"});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  const std::string base = "http://127.0.0.1:" + std::to_string(collector.Port());
  // The symbols go in before the dump, so that the first walk already finds the long names and
  // there is no need to wait for a second one.
  ASSERT_EQ(Curl(work, {"--data-binary", "@" + (work / "crafted.sym").string()}, base + "/symbols").status, 200);
  const auto upload = Curl(work, {"-F", "upload_file_minidump=@" + (work / "crafted.dmp").string()}, base + "/submit");
  ASSERT_EQ(upload.status, 200);
  const std::string id = upload.body;
  ASSERT_EQ(collector.ReadWalkLine().rfind("report " + id + " walked: CrashWithNullWritexxx", 0), 0u);

  const auto page = Curl(work, {}, base + "/reports/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_LT(page.body.size(), 1u << 20);
  // Names shown are cut.
  EXPECT_LE(LongestRun(page.body, 'x'), collector::kMaxShownTextBytes - collector::kCutMark.size());
  // The lower bound makes sure that long names are shown cut and not left out altogether.
  EXPECT_GT(LongestRun(page.body, 'x'), collector::kMaxShownTextBytes / 2);
  // Of the other threads, those past the page's limits are counted.
  EXPECT_NE(page.body.find("<h2>Other threads (199)</h2>"), std::string::npos);
  size_t shown = 0;
  for (auto at = page.body.find("<details>"); at != std::string::npos; at = page.body.find("<details>", at + 1)) {
    ++shown;
  }
  EXPECT_GT(shown, 0u);
  EXPECT_LE(shown, collector::kMaxShownThreads);
  // The number the page gives has to fit what it shows: with 20 threads shown it would have to
  // speak of 179 more.
  EXPECT_NE(page.body.find(std::string(collector::kCutMark) + " " + std::to_string(199 - shown) +
                           " more threads, see the <a href=\"/reports/" + id + ".json\">JSON</a>"),
            std::string::npos);
  // A request for many ranges of it gets it once.
  std::string ranges = "Range: bytes=0-";
  for (int i = 0; i < 100; ++i) ranges += ",0-";
  const auto ranged = Curl(work, {"-H", ranges}, base + "/reports/" + id);
  // 200 and not 206: the 101 overlapping ranges are ignored and the page is sent once, instead of
  // a copy for each range.
  EXPECT_EQ(ranged.status, 200);
  EXPECT_TRUE(ranged.body == page.body);

  // The JSON twin: every thread, as stored, each name within its bound.
  const auto twin = nlohmann::json::parse(Curl(work, {}, base + "/reports/" + id + ".json").body);
  EXPECT_EQ(twin["stacks"], nlohmann::json::parse(test::ReadFileOrEmpty(storage / (id + ".stacks.json"))));
  EXPECT_EQ(twin["report"]["id"], id);
  EXPECT_EQ(twin["record"]["id"], id);
  // The crashed thread and the 199 others that the page counts in its heading.
  ASSERT_EQ(twin["stacks"]["threads"].size(), 200u);
  size_t cut_names = 0, longest = 0;
  for (const auto& thread : twin["stacks"]["threads"]) {
    for (const auto& frame : thread["frames"]) {
      // A frame without a function name counts as an empty one instead of throwing.
      const std::string function = frame.value("function", "");
      longest = std::max(longest, function.size());
      cut_names += function.ends_with(collector::kCutMark);
    }
  }
  EXPECT_LE(longest, collector::kMaxWalkTextBytes);
  // More cut names than threads, so threads have on average more than one; a cut applied just to
  // the first frame of each would not pass.
  EXPECT_GT(cut_names, 200u);
  // A damaged stacks file: neither page nor twin shows any of it.
  test::WriteFileOrFail(storage / (id + ".stacks.json"), "{\"status\":\"walked\",\"threads\":[");
  EXPECT_TRUE(nlohmann::json::parse(Curl(work, {}, base + "/reports/" + id + ".json").body)["stacks"].is_null());
  EXPECT_NE(Curl(work, {}, base + "/reports/" + id).body.find("The stacks are being walked"), std::string::npos);
  // Puts the stacks back, since the views below are compared with the page fetched before the
  // damage.
  test::WriteFileOrFail(storage / (id + ".stacks.json"), twin["stacks"].dump());

  // Eight views at once.
  const pid_t pid = CollectorPid(storage);
  ASSERT_GT(pid, 0);
  // Without this reset the peak of the earlier walk would be taken for the cost of the views.
  test::WriteFileOrFail("/proc/" + std::to_string(pid) + "/clear_refs", "5");  // VmHWM starts again
  std::vector<std::thread> views;
  std::atomic<int> whole = 0;
  for (int i = 0; i < 8; ++i) {
    // |i| is captured by value because the loop goes on changing it while the threads run.
    views.emplace_back([&, i] {
      // Curl() writes to fixed file names, so views sharing one directory would overwrite each
      // other's answers.
      const fs::path own = work / ("view" + std::to_string(i));
      fs::create_directories(own);
      whole += Curl(own, {}, base + "/reports/" + id).body == page.body;
    });
  }
  for (auto& view : views) view.join();
  EXPECT_EQ(whole, 8);
  const long peak_kb = StatusKb(pid, "VmHWM");
  std::printf("collector VmHWM %ld kB with eight views of a %zu-byte page\n", peak_kb, page.body.size());
  if (!kSanitized) {
    // A bound on the whole process, not on its growth: eight views together have to stay within 64
    // MiB.
    EXPECT_LT(peak_kb, 64 * 1024);
  }
}

TEST(CollectorHosts, WebPagesAndOtherHostNames_Refused) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work", storage = root.path() / "storage";
  fs::create_directories(work);
  CollectorProcess collector({"--port", "0", "--storage", storage.string(), "--host-name", "crash-box.test"});
  const int port = collector.Port();
  ASSERT_GT(port, 0) << collector.first_line();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  test::WriteFileOrFail(work / "a.dmp", DumpBytes(1000));
  const std::vector<std::string> upload = {"-F", "upload_file_minidump=@" + (work / "a.dmp").string()};
  // Takes the arguments by value, so the shared |upload| list does not gather one header after the
  // other.
  const auto with = [](std::vector<std::string> arguments, const std::string& header) {
    arguments.insert(arguments.end(), {"-H", header});
    return arguments;
  };
  const auto answer = Curl(work, upload, base + "/submit");
  ASSERT_EQ(answer.status, 200);
  const std::string id = answer.body;
  // Takes the line of the accepted upload, so that the next line read belongs to the first refused
  // request.
  collector.ReadLine();

  // A Host header given with -H replaces curl's own. The good cases show that the port may be
  // missing or different and that case does not matter. An Origin header is refused on an upload
  // whatever it says, even when it names the collector's own address. 421 answers a wrong host,
  // 403 an upload from a web page.
  const struct Case {
    std::vector<std::string> arguments;
    std::string path;
    int status;
  } cases[] = {
      {with({}, "Host: 127.0.0.1:" + std::to_string(port)), "/", 200},
      {with({}, "Host: 127.0.0.1"), "/", 200},
      {with({}, "Host: LOCALHOST:" + std::to_string(port)), "/", 200},
      {with({}, "Host: crash-box.test:8723"), "/reports/" + id, 200},
      {with({}, "Host: attacker.example"), "/", 421},
      {with({}, "Host: attacker.example:" + std::to_string(port)), "/reports/" + id + "/minidump", 421},
      {with(upload, "Host: attacker.example"), "/submit", 421},
      {with(upload, "Origin: http://attacker.example"), "/submit", 403},
      {with(upload, "Origin: " + base), "/submit", 403},
      {with(upload, "Origin: null"), "/submit", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back() + " " + c.path);
    const auto answer = Curl(work, c.arguments, base + c.path);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(answer.body, c.status == 421 ? "this collector answers only to its address, localhost and its --host-name\n"
                                             : "uploads from web pages are refused\n");
      EXPECT_NE(answer.headers.find("Content-Type: text/plain"), std::string::npos);
      EXPECT_NE(collector.ReadLine().find("refused request from 127.0.0.1 to " + c.path + ": " + std::to_string(c.status)),
                std::string::npos);
    }
  }
  // Only the first upload's two files: the refused ones were turned away before anything was
  // stored.
  EXPECT_EQ(FileNames(storage), (std::set<std::string>{id + ".dmp", id + ".json"}));
}

TEST_F(CollectorTest, ClientControlCharacters_NeverReachTheTerminal) {
  test::WriteFileOrFail(work() / "a.dmp", DumpBytes(1000));
  // --form-string takes a value literally, with no special meaning for characters such as @ or ;.
  // -g stops curl from reading the square bracket in the URL as a range.
  const auto answer = Curl(work(), {"-g", "--form-string", "prod=Zq\x1b]0;owned\x07\x1b[2J", "--form-string", "ver=1\r\nreport forged",
                                    "-F", "upload_file_minidump=@" + (work() / "a.dmp").string()},
                           Url("/sub%1b[31mmit"));
  ASSERT_EQ(answer.status, 200);
  const std::string line = collector_->ReadLine();
  // CR and LF are written out as well, so the client's "report forged" stays within this line and
  // cannot pass for one of its own.
  EXPECT_NE(line.find(", prod=Zq\\x1b]0;owned\\x07\\x1b[2J, ver=1\\x0d\\x0areport forged"), std::string::npos) << line;
  // A refusal names the path the client gave.
  EXPECT_EQ(Curl(work(), {"-g", "-F", "prod=x"}, Url("/%1b[2J%c2%9b")).status, 400);
  const std::string refusal = collector_->ReadLine();
  // The bytes c2 9b are the UTF-8 form of U+009B, a control character outside ASCII, and each byte
  // is written out as hex.
  EXPECT_NE(refusal.find("to /\\x1b[2J\\xc2\\x9b: 400"), std::string::npos) << refusal;
  for (const std::string& text : {line, refusal}) {
    // Where char is signed, bytes from 0x80 up are negative. The first condition leaves them out
    // and just the ASCII control characters are counted.
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return c >= 0 && c < 0x20; }), 0) << text;
  }
}

// Leaves one good report among four damaged records, ruins the index while the collector is
// stopped, then starts a second collector on the same storage. That one has to name each record it
// skips and list the good report again.
TEST_F(CollectorTest, IndexRebuiltFromTheReportFiles_DamagedRecordsSkippedWithALine) {
  test::WriteFileOrFail(work() / "a.dmp", DumpBytes(1000));
  const auto answer = Curl(work(), {"-F", "ptype=gpu", "-F", "upload_file_minidump=@" + (work() / "a.dmp").string()},
                           Url("/submit"));
  ASSERT_EQ(answer.status, 200);
  // Waits for the walk to end, so that the collector is not stopped in the middle of it.
  collector_->ReadWalkLine();
  // Four kinds of damage: a time that is a number, an object without its closing brace, an array
  // instead of an object, and a record whose id differs from its file name.
  const std::map<std::string, std::string> damaged = {
      {std::string(32, 'a'), "{\"id\":\"" + std::string(32, 'a') + "\",\"received_time\":5}"},
      {std::string(32, 'b'), "{\"id\":\"" + std::string(32, 'b') + "\",\"received_time\":\"9999\""},
      {std::string(32, 'c'), "[1,2]"},
      {std::string(32, 'd'), "{\"id\":\"" + std::string(32, 'e') + "\",\"received_time\":\"9999\"}"},
  };
  for (const auto& [id, content] : damaged) test::WriteFileOrFail(storage() / (id + ".json"), content);
  // The collector has to be gone before its database is overwritten, and before another one takes
  // over the same storage.
  collector_->Stop();

  // A damaged index is thrown away and made anew from the report files.
  test::WriteFileOrFail(storage() / "index.sqlite3", std::string(4096, 'x'));
  // These belong to the old database. SQLite could otherwise bring its contents back from the log.
  fs::remove(storage() / "index.sqlite3-wal");
  fs::remove(storage() / "index.sqlite3-shm");
  collector_.emplace(std::vector<std::string>{"--port", "0", "--storage", storage().string()});
  // Url() builds on port_, and the new process has picked a port of its own.
  port_ = collector_->Port();
  ASSERT_GT(port_, 0) << collector_->first_line();
  std::set<std::string> lines;
  // Collected in a set because the order in which a directory is read is not fixed. The cut at 60
  // characters falls right after ".json": 23 for the opening words, 32 for the id and 5 for the
  // ending, so the reason given is not compared.
  for (size_t i = 0; i < damaged.size(); ++i) lines.insert(collector_->ReadLine().substr(0, 60));
  std::set<std::string> expected;
  for (const auto& [id, content] : damaged) expected.insert(("skipped damaged record " + id + ".json: ").substr(0, 60));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(collector_->ReadLine(), "index rebuilt from 1 report(s)");

  const auto groups = nlohmann::json::parse(Curl(work(), {}, Url("/groups.json")).body);
  EXPECT_EQ(groups["report_count"], 1);
  EXPECT_EQ(groups["groups"][0]["newest_report"], answer.body);
  EXPECT_EQ(groups["groups"][0]["process_types"], nlohmann::json({"gpu"}));
  // A skipped record is not served either, although its file is still in the storage.
  EXPECT_EQ(Curl(work(), {}, Url("/reports/" + std::string(32, 'a'))).status, 404);
}

TEST(CollectorStorage, PrivateAndFreeOfAnInterruptedRunsLeftovers) {
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work", storage = root.path() / "storage";
  fs::create_directories(work);
  fs::create_directories(storage);
  fs::permissions(storage, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const std::string a(32, 'a'), b(32, 'b');
  // What has to survive the start: a whole report, a foreign file, and a .part file whose name
  // holds no 32-digit id. The others made below are leftovers and have to go: two .part files with
  // an id, and a dump that has no record.
  const std::set<std::string> kept = {a + ".dmp", a + ".json", "notes.txt", ".x.dmp.part"};
  for (const std::string& name : std::vector<std::string>{a + ".dmp", a + ".json", "notes.txt", ".x.dmp.part",
                                                          "." + b + ".dmp.part", "." + b + ".json.part", b + ".dmp"}) {
    test::WriteFileOrFail(storage / name, name == a + ".json" ? "{\"id\":\"" + a + "\",\"received_time\":\"1\"}" : "x");
  }
  CollectorProcess collector({"--port", "0", "--storage", storage.string()});
  ASSERT_GT(collector.Port(), 0) << collector.first_line();
  // No request has been sent yet, so the leftovers are cleared away at the start and not by a
  // later upload.
  EXPECT_EQ(FileNames(storage), kept);
  // The directory was made with mode 0755 above, so the collector has to tighten an existing one
  // to 0700 as well.
  EXPECT_EQ(fs::status(storage).permissions() & fs::perms::all, fs::perms::owner_all);

  test::WriteFileOrFail(work / "a.dmp", DumpBytes(1000));
  const auto answer = Curl(work, {"-F", "upload_file_minidump=@" + (work / "a.dmp").string()},
                           "http://127.0.0.1:" + std::to_string(collector.Port()) + "/submit");
  ASSERT_EQ(answer.status, 200);
  for (const std::string& name : {answer.body + ".dmp", answer.body + ".json", std::string("index.sqlite3")}) {
    EXPECT_EQ(fs::status(storage / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(CollectorCommandLine, RefusesBadUsageStorageAndPorts) {
  test::ScopedTempDir root;
  // A regular file standing where a directory is needed makes creating the path below it fail,
  // whoever runs the test.
  test::WriteFileOrFail(root.path() / "a_file", "x");
  fs::create_directories(root.path() / "shared");
  // The permissions of a shared temporary directory, open to all and with the sticky bit: the 1777
  // in the expected message.
  fs::permissions(root.path() / "shared", fs::perms::all | fs::perms::sticky_bit);
  test::WriteFileOrFail(root.path() / "tokens", "app upload 0123456789abcdef0123\n");
  fs::permissions(root.path() / "tokens", fs::perms::owner_read, fs::perm_options::replace);
  // Waits for the program to end, so it fits just those command lines that the collector refuses
  // or answers at once.
  const auto run = [](std::vector<std::string> arguments) {
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_collector");
    arguments.insert(arguments.begin(), options.program);
    options.arguments = arguments;
    return test::RunChildProcess(options);
  };
  // Exit code 2 stands for a command line that is wrong in itself, 1 for a sound one that this
  // machine cannot carry out. The address in the last case comes from a range reserved for
  // documentation, so no interface is expected to have it.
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
      {{"--port=0", "--storage", root.Child("shared")}, 1,
       "zq_crash_collector: storage directory " + root.Child("shared") +
           " is shared with other users (mode 1777): give a private one\n"},
      {{"--max-upload-mib", "0"}, 2, "zq_crash_collector: --max-upload-mib 0 is not a number of MiB 1..1048576\n"},
      {{"--port=0", "--address", "192.0.2.1", "--tokens", root.Child("tokens"), "--storage", root.Child("s")}, 1,
       "zq_crash_collector: cannot listen on 192.0.2.1 port 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const auto result = run(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.standard_error.rfind(c.error, 0), 0u) << result.standard_error;
    // Exactly one line break: the reason comes alone, with no usage text after it.
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    EXPECT_EQ(result.standard_output, "");
  }

  // A port in use.
  CollectorProcess first({"--port", "0", "--storage", root.Child("s")});
  ASSERT_GT(first.Port(), 0);
  // Has a storage of its own, so the port is the one thing the two collectors compete for and the
  // error has to be about that.
  const auto second = run({"--port", std::to_string(first.Port()), "--storage", root.Child("s2")});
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
  for (const char* option : {"--storage DIR", "--max-upload-mib N", "--host-name NAME"}) {
    EXPECT_NE(help.standard_output.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Walks that hang, fail or cannot happen leave reports that say so, and the
// queue goes on: a stand-in stack walker that hangs on one dump and fails on
// the others, the real one on a truncated dump, and none at all.
TEST(CollectorTriage, WalksThatHangOrFailLeaveReportsThatSaySo) {
  // Each run starts a collector with one kind of walker and uploads the same dump twice. The same
  // reason has to appear in the printed line and on the report's page, and the second report has
  // to get its turn after the first one failed.
  test::ScopedTempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  const fs::path walker = root.path() / "walker.sh";
  // Drops a leading -m, so that the dump is the first argument either way. exec puts sleep in the
  // place of the shell, so killing the process on time-out leaves no child behind.
  test::WriteFileOrFail(walker, "#!/bin/sh\n[ \"$1\" = -m ] && shift\n"
                                "if grep -q HANG \"$1\"; then exec sleep 60; fi\nexit 3\n");
  fs::permissions(walker, fs::perms::owner_all);
  // |stackwalk| is the value of --stackwalk, and |why| the reason expected word for word both in
  // the printed line and on the page.
  struct Run {
    std::string stackwalk;
    std::string dump;
    std::string why;
  };
  std::string real_dump = DumpBytes(4096);
  // The signature of a minidump on otherwise random bytes: the real walker finds the right
  // beginning and fails on what follows.
  real_dump.replace(0, 4, "MDMP");
  const std::vector<Run> runs = {
      {walker.string(), "HANG" + DumpBytes(100), "minidump_stackwalk timed out after 1.0 s"},
      {walker.string(), DumpBytes(100), "minidump_stackwalk exit code 3"},
      {test::MinidumpToolPath("minidump_stackwalk"), real_dump, "minidump_stackwalk exit code 1"},
      {"none", DumpBytes(100), "no minidump_stackwalk (run scripts/setup, or give --stackwalk PATH)"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.why);
    // The position of |run| in the vector, found by subtracting addresses, which works because the
    // loop takes the elements by reference. Each collector gets an empty storage of its own.
    const fs::path storage = root.path() / ("storage_" + std::to_string(&run - runs.data()));
    CollectorProcess collector({"--port", "0", "--storage", storage.string(), "--walk-timeout-s", "1",
                                "--stackwalk", run.stackwalk});
    ASSERT_GT(collector.Port(), 0) << collector.first_line();
    const std::string url = "http://127.0.0.1:" + std::to_string(collector.Port());
    test::WriteFileOrFail(work / "a.dmp", run.dump);
    // Two uploads: the second is walked after the first, however that ends.
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      const auto answer = Curl(work, {"-F", "upload_file_minidump=@" + (work / "a.dmp").string()}, url + "/submit");
      ASSERT_EQ(answer.status, 200);
      ids.push_back(answer.body);
    }
    for (const auto& id : ids) {
      // The lines have to come in the order of the uploads. With a limit of 1 s the hanging walk
      // is ended long before its sleep of 60 s is over.
      EXPECT_EQ(collector.ReadWalkLine().rfind("report " + id + " not walked (" + run.why + "): ", 0), 0u);
      const auto page = Curl(work, {}, url + "/reports/" + id).body;
      EXPECT_NE(page.find("No stacks: " + run.why), std::string::npos) << page.substr(0, 3000);
    }
    const auto list = Curl(work, {}, url + "/").body;
    // Checked both ways: the note has to be on the list without a walker, and must be absent when
    // a walker exists but fails.
    EXPECT_EQ(list.find("Stacks are not walked") != std::string::npos, run.stackwalk == "none");
  }
  // A stack walker that is not there is refused at start.
  CollectorProcess missing({"--port", "0", "--storage", (root.path() / "s").string(), "--stackwalk",
                            (root.path() / "absent").string()});
  // The program ends before it prints the line that names its port.
  EXPECT_EQ(missing.first_line(), "");
  // Starts at 0, so the 2 expected below has to come from the process itself.
  int status = 0;
  missing.Stop(&status);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace zq
