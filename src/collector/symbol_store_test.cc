/*
 * Runs the MODULE line parser, the symbol store and the upload handler against real dump_syms
 * output of the demo program, and against hand-made lines and bodies that must be refused. The
 * helpers produce that output, stream it into a store in pieces and list what a directory then
 * holds, so a leftover temporary file shows up as clearly as a missing symbol file. The upload
 * tests send real requests over loopback to a server on its own thread, which shares the store and
 * a locked log with the test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "collector/guarded_http_server.h"
#include "collector/symbol_file.h"
#include "collector/symbol_store.h"
#include "collector/symbol_upload.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::collector {
namespace {

namespace fs = std::filesystem;

// The text symbol file Breakpad's dump_syms makes of the demo program.
const std::string& DemoSymbols() {
  // The program runs once per test process: the first call fills the static string and later calls
  // return it. EXPECT is used because ASSERT cannot stand in a lambda that returns a value, so
  // after a failed run the string holds whatever was printed.
  static const std::string symbols = [] {
    test::ChildProcessOptions options;
    options.program = test::MinidumpToolPath("dump_syms");
    options.arguments = {options.program, test::ProgramPath("zq_crash_demo")};
    const auto result = test::RunChildProcess(options);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
    return result.standard_output;
  }();
  return symbols;
}

// Parses the first line without its line feed. When that fails, the failure is recorded and an
// empty module comes back, so the calling test runs on.
SymbolModule DemoModule() {
  std::string why;
  const auto module = ParseModuleLine(DemoSymbols().substr(0, DemoSymbols().find('\n')), &why);
  EXPECT_TRUE(module) << why;
  return module.value_or(SymbolModule{});
}

// Every path under |dir|, relative to it.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> entries;
  // Folders are entries as well, so one stored symbol file counts as three: the debug file's
  // folder, the id's folder and the file.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    entries.insert(fs::relative(entry.path(), dir).string());
  }
  return entries;
}

// lstat reports a link itself rather than its target, and the mask drops the file type so that the
// result compares directly with values such as 0600.
unsigned Mode(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Streams |content| into |store| in pieces of |piece| bytes; the file,
// finished or refused.
std::unique_ptr<IncomingSymbolFile> Stream(SymbolStore* store, std::string_view content,
                                           std::size_t piece) {
  std::string why;
  auto file = store->Begin(&why);
  EXPECT_TRUE(file) << why;
  // The last piece is cut to what is left: 150 bytes in pieces of 64 go as 64, 64 and 22. A
  // refused piece ends the loop, and the reason stays in the file for the caller. Empty content
  // never reaches Append, so only Finish can refuse it.
  for (std::size_t i = 0; file && i < content.size(); i += piece) {
    if (!file->Append(content.data() + i, std::min(piece, content.size() - i))) break;
  }
  return file;
}

TEST(SymbolFile, ParsesModuleLines) {
  const std::string id33 = "917E8DAA93B014224ECF1516126AA31D0";
  // The expected paths show how a debug id is folded: its first 32 digits go to upper case and the
  // rest to lower, so a final 1A becomes 1a. A .pdb or .PDB ending gives way to .sym, other names
  // get .sym added, and a bare .pdb keeps its name. A debug file of 251 bytes is the longest
  // taken, since .sym brings it to 255, the usual limit of a file name; 252 is refused.
  const struct Case {
    std::string line;
    std::string path;  // SymbolRelativePath; empty: refused
    std::string why;   // words of the reason of a refusal
  } cases[] = {
      {"MODULE Linux x86_64 " + id33 + " zq_crash_demo", "zq_crash_demo/" + id33 + "/zq_crash_demo.sym"},
      {"MODULE windows x86_64 5a9832e5287241c1838ed98914e9b7ff1 zq_crash_demo.pdb\r\n",
       "zq_crash_demo.pdb/5A9832E5287241C1838ED98914E9B7FF1/zq_crash_demo.sym"},
      // The age in lower case, where a stack walker looks for it (age 26).
      {"MODULE windows x86_64 5A9832E5287241C1838ED98914E9B7FF1A app.pdb",
       "app.pdb/5A9832E5287241C1838ED98914E9B7FF1a/app.sym"},
      {"MODULE windows x86 abcdef01 Zq Demo.PDB", "Zq Demo.PDB/ABCDEF01/Zq Demo.sym"},
      {"MODULE mac arm64 0 .pdb", ".pdb/0/.pdb.sym"},
      {"MODULE Linux x86_64 " + std::string(64, 'f') + " " + std::string(251, 'n'),
       std::string(251, 'n') + "/" + std::string(32, 'F') + std::string(32, 'f') + "/" + std::string(251, 'n') + ".sym"},
      {"", "", "not a MODULE line"},
      {"INFO CODE_ID AA8D7E91B09322144ECF1516126AA31D481518FA", "", "not a MODULE line"},
      {"module Linux x86_64 " + id33 + " a", "", "not a MODULE line"},
      {"MODULE", "", "not a MODULE line"},
      {"MODULE Linux x86_64 " + id33, "", "lacks"},
      {"MODULE Linux x86_64", "", "lacks"},
      {"MODULE Linux x86_64 " + id33 + " ", "", "debug file"},
      {"MODULE Linux x86_64 " + id33 + " ..", "", "debug file"},
      {"MODULE Linux x86_64 " + id33 + " .", "", "debug file"},
      {"MODULE Linux x86_64 " + id33 + " ../../etc", "", "debug file"},
      {"MODULE Linux x86_64 " + id33 + " lib/a.so", "", "debug file"},
      {"MODULE windows x86 " + id33 + " C:\\a.pdb", "", "debug file"},
      {"MODULE Linux x86_64 " + id33 + " a" + std::string(1, '\0') + "b", "", "debug file"},
      {"MODULE Linux x86_64 " + id33 + " a\x1b[2Jb", "", "debug file"},
      {"MODULE Linux x86_64 " + id33 + " a\x7f", "", "debug file"},
      {"MODULE Linux x86_64 " + id33 + " " + std::string(252, 'n'), "", "debug file"},
      {"MODULE Linux x86_64 0x1234 a", "", "debug id"},
      {"MODULE Linux x86_64 " + id33 + "G a", "", "debug id"},
      {"MODULE Linux x86_64 " + std::string(65, 'A') + " a", "", "debug id"},
      {"MODULE Linux x86_64  " + id33 + " a", "", "debug id"},
      {"MODULE Li\x01nux x86_64 " + id33 + " a", "", "os or arch"},
      {"MODULE " + std::string(65, 'L') + " x86_64 " + id33 + " a", "", "os or arch"},
      {"MODULE Linux x86_64 " + id33 + " " + std::string(4097, 'n'), "", "longer than 4 KiB"},
  };
  for (const Case& c : cases) {
    // Some rows are over 4 KiB long, so the trace shows just their start.
    SCOPED_TRACE(c.line.substr(0, 120));
    std::string why;
    const auto module = ParseModuleLine(c.line, &why);
    ASSERT_EQ(module.has_value(), !c.path.empty()) << why;
    if (module) {
      EXPECT_EQ(SymbolRelativePath(*module), c.path);
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

TEST(SymbolStore, StoresRealSymbolFileStreamedInPieces) {
  const std::string& symbols = DemoSymbols();
  const SymbolModule demo = DemoModule();
  ASSERT_EQ(demo.os, "Linux");
  ASSERT_EQ(demo.debug_file, "zq_crash_demo");
  ASSERT_EQ(demo.debug_id.size(), 33u);

  test::ScopedTempDir root;
  const fs::path dir = root.path() / "storage" / "symbols";
  // What an interrupted run left, among files of others.
  fs::create_directories(dir);
  // Open must delete the first of these and keep the second, whose .dmp.part ending is not the
  // store's.
  test::WriteFileOrFail(dir / ".0123456789abcdef0123456789abcdef.sym.part", "MODULE");
  test::WriteFileOrFail(dir / ".0123456789abcdef0123456789abcdef.dmp.part", "other");
  // This is mode 0744, so Open has to narrow a directory that already exists to 0700.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  SymbolStore store(dir);
  std::string why;
  ASSERT_TRUE(store.Open(&why)) << why;
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Entries(dir), std::set<std::string>{".0123456789abcdef0123456789abcdef.dmp.part"});
  // Taken away so that the exact listings below hold the store's own entries alone.
  fs::remove(dir / ".0123456789abcdef0123456789abcdef.dmp.part");
  std::vector<std::string> stored;
  store.set_stored_callback([&](const SymbolModule& module) { stored.push_back(SymbolRelativePath(module)); });

  const std::string relative = SymbolRelativePath(demo);
  // The added PUBLIC line leaves the MODULE line as it was, so the second round targets the same
  // path, and the content shows whether the file was replaced.
  for (const std::string& content : {symbols, symbols + "PUBLIC 1000 0 replaced\n"}) {
    // On x86_64 the MODULE line is 67 bytes long, so pieces of 61 split it across two Append
    // calls.
    auto file = Stream(&store, content, 61);
    ASSERT_EQ(file->failure(), IncomingSymbolFile::Failure::kNone) << file->why();
    // Until it is finished, the file is a private temporary one.
    const auto pending = Entries(dir);
    // The first round finds the temporary file alone; the second finds it beside the two folders
    // and the file of the first round.
    ASSERT_EQ(pending.size(), content == symbols ? 1u : 4u);
    // The set is sorted and a dot comes before the z of zq_crash_demo, so the first entry is the
    // temporary file in both rounds.
    const std::string temporary = *pending.begin();
    EXPECT_TRUE(temporary.starts_with(".") && temporary.ends_with(".sym.part")) << temporary;
    EXPECT_EQ(Mode(dir / temporary), 0600u);

    SymbolModule module;
    ASSERT_TRUE(file->Finish(&module, &why)) << why;
    EXPECT_EQ(SymbolRelativePath(module), relative);
    EXPECT_EQ(file->size(), content.size());
    EXPECT_EQ(test::ReadFileOrEmpty(dir / relative), content);
    // Finishing leaves no temporary name behind, and replacing a file adds no entry.
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"zq_crash_demo", "zq_crash_demo/" + demo.debug_id,
                                                   relative}));
  }
  EXPECT_EQ(Mode(dir / relative), 0600u);
  EXPECT_EQ(Mode(dir / "zq_crash_demo"), 0700u);
  EXPECT_EQ(Mode(dir / "zq_crash_demo" / demo.debug_id), 0700u);
  // The callback and the generation both count a replacement like a first store.
  EXPECT_EQ(stored, (std::vector<std::string>{relative, relative}));
  EXPECT_EQ(store.generation(), 2u);

  std::string lowercase_id = demo.debug_id;
  for (char& c : lowercase_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(store.HasSymbols("zq_crash_demo", lowercase_id));
  // One digit more makes another id. The next two debug files hold a slash or are just dots, and
  // must be turned down although the first leads through folders that exist.
  EXPECT_FALSE(store.HasSymbols("zq_crash_demo", demo.debug_id + "0"));
  EXPECT_FALSE(store.HasSymbols("zq_crash_demo/" + demo.debug_id + "/..", demo.debug_id));
  EXPECT_FALSE(store.HasSymbols("..", "0"));
}

// Collectors may share a symbol directory: one that opens it while another
// receives a file leaves that file alone (what a collector alone finds
// being received is an interrupted run's, as above).
TEST(SymbolStore, ASecondStoreLeavesTheFileTheFirstIsReceiving) {
  // Opening clears interrupted uploads, so the second store has to tell a file still being
  // received from a leftover.
  test::ScopedTempDir root;
  const fs::path dir = root.path() / "symbols";
  const std::string& symbols = DemoSymbols();
  std::string why;
  SymbolStore first(dir);
  ASSERT_TRUE(first.Open(&why)) << why;
  // Sends 1000 bytes and leaves the rest for when the second store is open; the demo symbols must
  // be longer than that for the split to work.
  auto file = Stream(&first, std::string_view(symbols).substr(0, 1000), 100);
  ASSERT_EQ(file->failure(), IncomingSymbolFile::Failure::kNone) << file->why();

  SymbolStore second(dir);
  ASSERT_TRUE(second.Open(&why)) << why;
  ASSERT_TRUE(file->Append(symbols.data() + 1000, symbols.size() - 1000));
  SymbolModule module;
  ASSERT_TRUE(file->Finish(&module, &why)) << why;
  // Asked of the second store, which received nothing itself and has to find what the first one
  // wrote to the shared directory.
  EXPECT_TRUE(second.HasSymbols(module.debug_file, module.debug_id));
}

TEST(SymbolStore, ALinkInPlaceOfASymbolFileIsNoSymbolFile) {
  test::ScopedTempDir root;
  const fs::path dir = root.path() / "symbols";
  std::string why;
  SymbolStore store(dir);
  ASSERT_TRUE(store.Open(&why)) << why;
  const SymbolModule demo = DemoModule();
  // The target is a valid symbol file of this very module, so being a link is the one thing that
  // can make the lookup fail.
  test::WriteFileOrFail(root.path() / "elsewhere.sym", DemoSymbols());
  // Nothing was stored here, so the folders that will hold the link have to be made by hand.
  fs::create_directories(store.SymbolPath(demo).parent_path());
  fs::create_symlink(root.path() / "elsewhere.sym", store.SymbolPath(demo));
  EXPECT_FALSE(store.HasSymbols(demo.debug_file, demo.debug_id));
}

TEST(SymbolStore, RefusedFilesLeaveNothing) {
  using Failure = IncomingSymbolFile::Failure;
  const std::string& symbols = DemoSymbols();
  // The string with embedded NULs is given an explicit length, as a plain literal would end at the
  // first one. The first row's limit is one byte short of its content, which makes size the sole
  // reason to refuse it.
  const struct Case {
    const char* name;
    std::string content;
    std::uint64_t max_bytes;
    Failure failure;
    std::string why;
  } cases[] = {
      {"one byte over the limit", symbols, symbols.size() - 1, Failure::kTooLarge, "larger than"},
      {"empty", "", 1024, Failure::kNotSymbols, "empty"},
      {"a minidump", std::string("MDMP\x93\xa7\0\0\x0d\0\0\0", 12) + std::string(5000, 'x'), 1 << 20, Failure::kNotSymbols,
       "NUL byte"},
      {"first line over 4 KiB", "MODULE " + std::string(5000, 'x') + "\n", 1 << 20, Failure::kNotSymbols,
       "longer than 4 KiB"},
      {"traversal", "MODULE Linux x86_64 ABCD ../../x\nFILE 0 a.cc\n", 1 << 20, Failure::kNotSymbols,
       "debug file"},
      {"one bad line without line feed", "MODULE Linux x86_64 ABCD", 1 << 20, Failure::kNotSymbols, "lacks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and store for each row keep the empty listing and the zero generation from
    // depending on earlier rows.
    test::ScopedTempDir root;
    SymbolStore store(root.path() / "symbols", c.max_bytes);
    std::string why;
    ASSERT_TRUE(store.Open(&why)) << why;
    // The refusal may come in the middle of the stream or in Finish; both ways Finish returns
    // false and gives the reason.
    auto file = Stream(&store, c.content, 64);
    SymbolModule module;
    EXPECT_FALSE(file->Finish(&module, &why));
    EXPECT_EQ(file->failure(), c.failure);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_TRUE(Entries(store.directory()).empty());
    EXPECT_EQ(store.generation(), 0u);
  }

  // Abandoned on the way; then files at the limit, among them one line
  // without its line feed.
  test::ScopedTempDir root;
  // The limit equals the size of the demo symbols, so a file of exactly the limit must pass.
  SymbolStore store(root.path(), symbols.size());
  std::string why;
  ASSERT_TRUE(store.Open(&why)) << why;
  // Destroying an unfinished file must remove its temporary one.
  Stream(&store, symbols, 4096).reset();
  EXPECT_TRUE(Entries(root.path()).empty());
  SymbolModule module;
  ASSERT_TRUE(Stream(&store, symbols, 4096)->Finish(&module, &why)) << why;
  // These 24 bytes go as four pieces of 5 and one of 4. No line feed ever arrives, so the line has
  // to be judged in Finish.
  ASSERT_TRUE(Stream(&store, "MODULE Linux x86 AB a.so", 5)->Finish(&module, &why)) << why;
  const std::string demo = SymbolRelativePath(DemoModule());
  EXPECT_EQ(Entries(root.path()),
            (std::set<std::string>{"a.so", "a.so/AB", "a.so/AB/a.so.sym", demo,
                                   fs::path(demo).parent_path().string(), "zq_crash_demo"}));
}

// A server that takes POST /symbols as the collector does.
class SymbolUploadTest : public ::testing::Test {
 protected:
  // The handler's limit. The demo symbols must be smaller, as RefusesAndLeavesNothing subtracts
  // their size from it.
  static constexpr std::uint64_t kMaxBytes = 1u << 20;

  void SetUp() override {
    std::string why;
    ASSERT_TRUE(store_.Open(&why)) << why;
    server_.set_request_setup([](httplib::Request& request) {
      // Dropped first so that this header holds a value only when it is moved here, never one the
      // client sent. With Content-Type gone, the library does not take the form apart itself, and
      // the handler gets the raw bytes.
      request.headers.erase(kFormContentTypeHeader);
      if (request.is_multipart_form_data()) {
        const std::string type = request.get_header_value("Content-Type");
        request.headers.erase("Content-Type");
        request.headers.emplace(kFormContentTypeHeader, type);
      }
    });
    server_.Post("/symbols", [this](const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader) {
      ReceiveSymbolUpload(&store_, kMaxBytes, request, response, reader, [this](const std::string& line) {
        // The handler runs on a server thread while the test reads the log on its own.
        std::lock_guard lock(log_mutex_);
        log_.push_back(line);
      });
    });
    // Port 0 lets the system choose a free one. Binding comes before the thread starts, so port_
    // is set before a test makes a client.
    port_ = server_.Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void TearDown() override {
    // Shutdown makes the listening thread return, and joining it keeps the members it uses alive
    // until it has ended. The thread is not joinable when SetUp failed before starting it.
    server_.Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    return client;
  }

  // Swaps in an empty list so that each case sees its own lines. The handler logs before it
  // returns and the response goes out after that, so the line is there once the client has its
  // result.
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(log_mutex_);
    return std::exchange(log_, {});
  }

  // Declared before store_, which is built from its path and has to be destroyed first.
  test::ScopedTempDir root_;
  SymbolStore store_{root_.path() / "symbols"};
  GuardedHttpServer server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(SymbolUploadTest, StoresBodyOrFirstFormFile) {
  const std::string& symbols = DemoSymbols();
  const SymbolModule demo = DemoModule();
  const std::string relative = SymbolRelativePath(demo);
  const std::string replaced = symbols + "PUBLIC 1000 0 replaced\n";
  const std::string other = "MODULE Linux x86_64 ABCD other.so\n";
  // The rows carry the same module, so each replaces the file before it. In the form row the
  // comment has no filename and is passed over, while other.so comes after the first file part and
  // must be ignored; storing it would raise the listing above three entries.
  const struct Case {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;
    std::string stored;
  } cases[] = {
      {"body", [&](httplib::Client& c) { return c.Post("/symbols", symbols, "text/plain"); }, symbols},
      {"compressed body",
       [&](httplib::Client& c) {
         // Sent compressed, yet the stored bytes and the logged size must be those of the inflated
         // text.
         c.set_compress(true);
         return c.Post("/symbols", replaced, "application/octet-stream");
       },
       replaced},
      {"form",
       [&](httplib::Client& c) {
         return c.Post("/symbols", httplib::MultipartFormDataItems{
                                       {"comment", "built by dump_syms", "", ""},
                                       {"symbol_file", symbols, "zq_crash_demo.sym", "text/plain"},
                                       {"symbol_file", other, "other.sym", "text/plain"}});
       },
       symbols},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    const auto result = c.send(client);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "stored " + relative + "\n");
    EXPECT_EQ(test::ReadFileOrEmpty(store_.directory() / relative), c.stored);
    EXPECT_EQ(Entries(store_.directory()).size(), 3u);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"stored symbols " + relative + " (Linux x86_64, " +
                                                  std::to_string(c.stored.size()) +
                                                  " bytes) from 127.0.0.1"});
  }
  EXPECT_EQ(store_.generation(), 3u);
}

TEST_F(SymbolUploadTest, RefusesAndLeavesNothing) {
  const std::string& symbols = DemoSymbols();
  // Pads with line feeds to 1048577 bytes, one over the limit, and keeps the valid MODULE line so
  // that size is the sole reason to refuse it.
  const std::string too_large = symbols + std::string(kMaxBytes + 1 - symbols.size(), '\n');
  // A provider without a total size is sent chunked, with no Content-Length, so the excess can be
  // noticed only while the body arrives.
  const auto chunked = [](const std::string& body) {
    return [body](std::size_t offset, httplib::DataSink& sink) {
      // Up to 8 KiB go per call; once offset reaches the end, size is 0 and done() closes the
      // body.
      const std::size_t size = std::min<std::size_t>(8192, body.size() - offset);
      if (size > 0) return sink.write(body.data() + offset, size);
      sink.done();
      return true;
    };
  };
  const struct Case {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;
    int status;
    std::string text;
  } cases[] = {
      {"empty body", [](httplib::Client& c) { return c.Post("/symbols", "", "text/plain"); }, 400,
       "the symbol file is empty"},
      {"a minidump",
       [](httplib::Client& c) { return c.Post("/symbols", std::string("MDMP\x93\xa7\0\0", 8), "text/plain"); },
       400, "not a text symbol file: it holds a NUL byte"},
      {"traversal",
       [](httplib::Client& c) { return c.Post("/symbols", "MODULE Linux x86 AB ../../x\n", "text/plain"); },
       400, "not a text symbol file: the MODULE line's debug file"},
      {"form without a file part",
       [&](httplib::Client& c) {
         // The field is called symbol_file but has no filename, and the filename is what makes a
         // part a file.
         return c.Post("/symbols", httplib::MultipartFormDataItems{{"symbol_file", symbols, "", ""}});
       },
       400, "no file part"},
      {"form with an empty file",
       [](httplib::Client& c) {
         return c.Post("/symbols", httplib::MultipartFormDataItems{{"f", "", "a.sym", "text/plain"}});
       },
       400, "the symbol file is empty"},
      {"broken form",
       [&](httplib::Client& c) {
         // The closing boundary is never sent, so symbols already taken from the file part must be
         // dropped again.
         return c.Post("/symbols", "--b0undary\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\n" + symbols,
                       "multipart/form-data; boundary=b0undary");
       },
       400, "the upload body could not be read: broken multipart form"},
      {"over the limit",
       [&](httplib::Client& c) { return c.Post("/symbols", too_large, "text/plain"); }, 413,
       "upload larger than 1 MiB"},
      {"over the limit, chunked",
       [&](httplib::Client& c) { return c.Post("/symbols", chunked(too_large), "text/plain"); }, 413,
       "upload larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    const auto result = c.send(client);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body.rfind(c.text, 0), 0u) << result->body;
    // The handler's temporary file is destroyed when the handler returns, before the response goes
    // out, so the listing needs no wait.
    EXPECT_TRUE(Entries(store_.directory()).empty());
    const auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("refused symbols from 127.0.0.1: " + std::to_string(c.status) + " " + c.text, 0), 0u)
        << log[0];
  }
  EXPECT_EQ(store_.generation(), 0u);
}

}  // namespace
}  // namespace zq::collector
