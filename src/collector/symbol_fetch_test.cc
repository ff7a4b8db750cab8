// The fetching of symbols from symbol servers: the module ids read from
// dumps, the places asked, and downloads from real servers on loopback
// (Python's http.server over a folder in Breakpad's layout, and hostile
// servers that answer nothing, garbage, a body without end or the wrong file).
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/dump_module_ids.h"
#include "collector/symbol_fetcher.h"
#include "collector/symbol_server_urls.h"
#include "collector/symbol_store.h"
#include "test_support/folder_http_server.h"
#include "test_support/loopback_http_server.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::collector {
namespace {

using Kind = DumpModuleId::Kind;

// ---- A minidump with a module list, built byte by byte ----

void Put32(std::vector<std::uint8_t>* out, std::size_t at, std::uint32_t value) {
  // Writing past the end grows the vector and fills the gap with zeros, so fields that DumpWith
  // never sets read as zero. The bytes go out in host order, which matches the little-endian dump
  // format on a little-endian machine.
  if (out->size() < at + 4) out->resize(at + 4);
  std::memcpy(out->data() + at, &value, 4);
}
void Put64(std::vector<std::uint8_t>* out, std::size_t at, std::uint64_t value) {
  if (out->size() < at + 8) out->resize(at + 8);
  std::memcpy(out->data() + at, &value, 8);
}
// The returned offset is where the bytes begin, counted from the start of the dump. DumpWith
// stores it as the file position of a name or a CodeView record.
std::size_t Append(std::vector<std::uint8_t>* out, const std::vector<std::uint8_t>& bytes) {
  const std::size_t at = out->size();
  out->insert(out->end(), bytes.begin(), bytes.end());
  return at;
}

struct TestModule {
  std::string path;
  std::vector<std::uint8_t> code_view;
  std::uint32_t time_date_stamp = 0;
  std::uint32_t size_of_image = 0;
};

// The four-byte prefix counts bytes, not characters, and no terminator follows: "app.exe" becomes
// a length of 14 and 14 bytes, 18 in all. Each char is widened with a zero high byte, so only
// ASCII text comes out right.
std::vector<std::uint8_t> Utf16String(const std::string& text) {
  std::vector<std::uint8_t> bytes(4);
  const auto length = static_cast<std::uint32_t>(text.size() * 2);
  std::memcpy(bytes.data(), &length, 4);
  for (const char c : text) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
  return bytes;
}

// The sixteen GUID bytes count up from |first_guid_byte|, so a byte swapped or lost by the reader
// shows in the expected id. The age is written low byte first and the PDB path ends with a zero.
std::vector<std::uint8_t> RsdsRecord(std::uint8_t first_guid_byte, std::uint32_t age, const std::string& pdb) {
  std::vector<std::uint8_t> record = {'R', 'S', 'D', 'S'};
  for (int i = 0; i < 16; ++i) record.push_back(static_cast<std::uint8_t>(first_guid_byte + i));
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<std::uint8_t>(age >> (8 * i)));
  record.insert(record.end(), pdb.begin(), pdb.end());
  record.push_back(0);
  return record;
}

// The build id counts up from 0xa0 right after the four signature bytes. It has no length of its
// own; the reader can only take it from the record size stored in the module entry.
std::vector<std::uint8_t> ElfRecord(int build_id_bytes) {
  std::vector<std::uint8_t> record = {'L', 'E', 'p', 'B'};
  for (int i = 0; i < build_id_bytes; ++i) record.push_back(static_cast<std::uint8_t>(0xa0 + i));
  return record;
}

// Header, a one-entry directory, the module list, then names and records.
std::vector<std::uint8_t> DumpWith(const std::vector<TestModule>& modules, std::uint32_t declared_count) {
  // A 32-byte header and one 12-byte directory entry put the module list at offset 44, which the
  // damage tests below rely on.
  std::vector<std::uint8_t> dump(32 + 12);
  Put32(&dump, 0, 0x504d444d);  // "MDMP"
  Put32(&dump, 4, 0xa793);
  Put32(&dump, 8, 1);
  Put32(&dump, 12, 32);
  const std::size_t list = dump.size();
  // The list is a four-byte count and 108 bytes for each module, so one module gives 112 bytes,
  // and the first name starts at 44 + 112 = 156.
  const std::uint32_t list_size = 4 + 108 * static_cast<std::uint32_t>(modules.size());
  Put32(&dump, 32, 4);  // the module list stream
  Put32(&dump, 36, list_size);
  Put32(&dump, 40, static_cast<std::uint32_t>(list));
  // The whole list gets its room before any name is appended. Otherwise Append would place names
  // where later records belong.
  dump.resize(list + list_size);
  // The count comes from the caller and not from |modules|, so a test can make the header claim
  // more records than the stream holds.
  Put32(&dump, list, declared_count);
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const std::size_t record = list + 4 + 108 * i;
    Put64(&dump, record, 0x400000 * (i + 1));
    Put32(&dump, record + 8, modules[i].size_of_image);
    Put32(&dump, record + 16, modules[i].time_date_stamp);
    // Append runs before Put32 is entered and may reallocate the dump. That does no harm, because
    // Put32 takes the vector itself and looks up its data afterwards.
    Put32(&dump, record + 20, static_cast<std::uint32_t>(Append(&dump, Utf16String(modules[i].path))));
    // Without a record, the size at 76 and the offset at 80 stay zero, which is how a module with
    // no debug information is described.
    if (!modules[i].code_view.empty()) {
      Put32(&dump, record + 76, static_cast<std::uint32_t>(modules[i].code_view.size()));
      Put32(&dump, record + 80, static_cast<std::uint32_t>(Append(&dump, modules[i].code_view)));
    }
  }
  return dump;
}

TEST(DumpModuleIds, PeAndElfIdentitiesAsStackWalkersName_Them) {
  const auto dump = DumpWith({{"C:\\app\\app.exe", RsdsRecord(0x10, 3, "D:\\build\\app.pdb"), 0x5f3e2a1b, 0x23000},
                              {"/usr/lib/libc.so.6", ElfRecord(20)},
                              {"C:\\Windows\\ntdll.dll", {}, 0x12345678, 0x1f0000}},
                             3);
  std::string why;
  const auto modules = ReadDumpModuleIds(dump, &why);
  ASSERT_EQ(modules.size(), 3u) << why;
  EXPECT_EQ(modules[0].kind, Kind::kPe);
  EXPECT_EQ(modules[0].code_file, "app.exe");
  // The code id is the time stamp in hexadecimal followed directly by the image size without
  // leading zeros: 5F3E2A1B and 23000.
  EXPECT_EQ(modules[0].code_id, "5F3E2A1B23000");
  EXPECT_EQ(modules[0].debug_file, "app.pdb");
  // The first three GUID fields are little-endian, so bytes 10 11 12 13 read as 13121110, 14 15 as
  // 1514 and 16 17 as 1716. The last eight keep their order, and the age 3 is appended.
  EXPECT_EQ(modules[0].debug_id, "131211101514171618191A1B1C1D1E1F3");
  EXPECT_EQ(modules[1].kind, Kind::kElf);
  EXPECT_EQ(modules[1].code_file, "libc.so.6");
  EXPECT_EQ(modules[1].debug_file, "libc.so.6");
  // The code id keeps all twenty build id bytes in file order and in lower case.
  EXPECT_EQ(modules[1].code_id, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  // Only the first sixteen build id bytes enter the debug id, swapped like a GUID, with an age of
  // 0 at the end. The bytes b0 to b3 appear in the code id alone.
  EXPECT_EQ(modules[1].debug_id, "A3A2A1A0A5A4A7A6A8A9AAABACADAEAF0");
  // The time stamp is printed in upper case but the image size in lower case, which only a size
  // with a letter in it can show.
  EXPECT_EQ(modules[2].code_id, "12345678" "1f0000");
  // A module without a CodeView record is still listed, with its code id but no debug id.
  EXPECT_TRUE(modules[2].debug_id.empty());
}

TEST(DumpModuleIds, DamagedListsAreReadWithinTheirBounds) {
  const TestModule app{"app.exe", RsdsRecord(0, 1, "app.pdb"), 1, 2};
  // A count far past the stream: only the records that fit are read.
  std::string why;
  EXPECT_EQ(ReadDumpModuleIds(DumpWith({app}, 0xffffffff), &why).size(), 1u);
  struct Case {
    const char* what;
    // 20 bytes end inside the 32-byte header. 60 keep the count and 12 bytes of the first record.
    // 44 + 112 + 6 keep the whole list, the name's length field and a single character of the
    // name.
    std::size_t cut_to;  // bytes kept of the dump
  } cases[] = {{"no directory", 20}, {"the list cut", 60}, {"the name cut", 44 + 112 + 6}};
  for (const Case& c : cases) {
    auto dump = DumpWith({app}, 1);
    dump.resize(c.cut_to);
    const auto modules = ReadDumpModuleIds(dump, &why);
    EXPECT_TRUE(modules.empty()) << c.what;
  }
  // A CodeView record pointing outside the file leaves the module without a debug id.
  auto dump = DumpWith({app}, 1);
  // The list starts at 44, its count takes 4 bytes, and the CodeView offset lies 80 bytes into the
  // first record.
  Put32(&dump, 44 + 4 + 80, 0x7fffffff);
  const auto modules = ReadDumpModuleIds(dump, &why);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_TRUE(modules[0].debug_id.empty());
}

TEST(SymbolServerUrls, EachLayoutWithEncodedComponents) {
  DumpModuleId pe{Kind::kPe, "app.exe", "5F3E2A1B23000", "app.pdb", "131211101514171618191A1B1C1D1E1F3"};
  auto sources = SymbolServerSources("https://symbols.example/store/", pe);
  ASSERT_EQ(sources.size(), 2u);
  // For a PDB the extension is replaced, app.pdb to app.sym, while the ELF name below keeps its
  // own and gets .sym added. The slash ending the base address is not doubled.
  EXPECT_EQ(sources[0].url, "https://symbols.example/store/app.pdb/131211101514171618191A1B1C1D1E1F3/app.sym");
  EXPECT_EQ(sources[1].form, SymbolSource::Form::kPdb);
  EXPECT_EQ(sources[1].url, "https://symbols.example/store/app.pdb/131211101514171618191A1B1C1D1E1F3/app.pdb");
  // The companion is the program image, filed under its code file and code id rather than under
  // the debug id.
  EXPECT_EQ(sources[1].companion_url, "https://symbols.example/store/app.exe/5F3E2A1B23000/app.exe");

  DumpModuleId spaced{Kind::kElf, "my lib?.so", "a0b1", "my lib?.so", "A3A2A1A0A5A4A7A6A8A9AAABACADAEAF0"};
  EXPECT_EQ(SymbolServerSources("http://s", spaced).at(0).url,
            "http://s/my%20lib%3F.so/A3A2A1A0A5A4A7A6A8A9AAABACADAEAF0/my%20lib%3F.so.sym");
  // These addresses use the code id, which for an ELF module is its build id, and no file name, so
  // the odd name needs no encoding here.
  const auto debuginfod = DebuginfodSources("http://d/", spaced);
  ASSERT_EQ(debuginfod.size(), 2u);
  EXPECT_EQ(debuginfod[0].url, "http://d/buildid/a0b1/debuginfo");
  EXPECT_EQ(debuginfod[1].url, "http://d/buildid/a0b1/executable");

  // Names from a dump that could leave their component give no place at all.
  for (const char* hostile : {"../../etc/passwd", "a/b.pdb", "..", ""}) {
    DumpModuleId module = pe;
    module.debug_file = hostile;
    EXPECT_TRUE(SymbolServerSources("http://s", module).empty()) << hostile;
  }
  // The double space yields no empty entry, and only the http and https addresses are kept, in
  // their order.
  EXPECT_EQ(ParseDebuginfodUrls("http://a  https://b/x ftp://c file:///d"),
            (std::vector<std::string>{"http://a", "https://b/x"}));
}

// ---- Fetching from servers ----

constexpr char kLibId[] = "A3A2A1A0A5A4A7A6A8A9AAABACADAEAF0";

DumpModuleId LibModule() { return {Kind::kElf, "libdemo.so", "a0a1", "libdemo.so", kLibId}; }

std::string SymbolFileOf(const std::string& id, const std::string& name) {
  return "MODULE Linux x86_64 " + id + " " + name + "\nFUNC 1000 10 0 demo_function\n";
}

struct FetchScene {
  // |temp| must stay declared before |store|: the store's path is built from it, and destruction
  // in reverse order lets the store go before its folder.
  test::ScopedTempDir temp;
  SymbolStore store{temp.path() / "symbols"};
  std::vector<std::string> lines;

  SymbolFetchOptions Options(std::vector<std::string> servers) {
    SymbolFetchOptions options;
    options.symbol_servers = std::move(servers);
    // Two seconds and one MiB keep the cases with a stalled answer or an endless body short.
    options.download.timeout_ms = 2000;
    options.download.max_bytes = 1 << 20;
    return options;
  }
  bool Open() {
    std::string why;
    return store.Open(&why);
  }
};

TEST(SymbolFetcher, StoresASymbolFileFromABreakpadLayoutServer_AndAsksForAMissOnlyOnce) {
  FetchScene scene;
  ASSERT_TRUE(scene.Open());
  test::ScopedTempDir served;
  const auto dir = served.path() / "libdemo.so" / kLibId;
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server can be asked for it.
  std::ofstream(dir / "libdemo.so.sym") << SymbolFileOf(kLibId, "libdemo.so");
  test::FolderHttpServer server(served.path());
  ASSERT_FALSE(server.url().empty());
  test::LoopbackHttpServer missing(404);

  // The server that answers 404 comes first, so the fetch succeeds only if a miss on one server
  // leads on to the next.
  SymbolFetcher fetcher(&scene.store, scene.Options({missing.url(), server.url()}),
                        [&](const std::string& line) { scene.lines.push_back(line); });
  std::string why;
  ASSERT_TRUE(fetcher.Start(&why)) << why;
  // Fetch is called directly and runs on the test's thread, so its log lines are complete when it
  // returns. Start is still needed, as it creates the folder for downloads.
  EXPECT_TRUE(fetcher.Fetch(LibModule()));
  EXPECT_TRUE(scene.store.HasSymbols("libdemo.so", kLibId));
  ASSERT_FALSE(scene.lines.empty());
  EXPECT_NE(scene.lines.back().find("fetched from " + server.url()), std::string::npos) << scene.lines.back();

  // Another file name with the same debug id makes another module, so neither the stored symbols
  // nor an earlier marker answers for it.
  DumpModuleId absent = LibModule();
  absent.debug_file = "libabsent.so";
  EXPECT_FALSE(fetcher.Fetch(absent));
  // Both servers answered 404: a miss, not a failure.
  EXPECT_NE(scene.lines.back().find("on no symbol server; asked again in 24 h"), std::string::npos)
      << scene.lines.back();
  // Fetch returns false for a fresh miss and for a remembered one alike. Only an unchanged request
  // count proves that the second call stayed off the network.
  const std::size_t asked = missing.Requests().size();
  EXPECT_FALSE(fetcher.Fetch(absent));  // within the day: not asked again
  EXPECT_EQ(missing.Requests().size(), asked);
  fetcher.Stop();
}

TEST(SymbolFetcher, HostileServersCostTheirLimitsAndStoreNothing) {
  using Behavior = test::LoopbackHttpServerOptions::Behavior;
  struct Case {
    const char* what;
    test::LoopbackHttpServerOptions server;
  } cases[] = {
      {"an answer that never comes", {200, "", Behavior::kStall}},
      {"a body without end", {200, "MODULE ", Behavior::kEndlessBody}},
      {"garbage", {200, "", Behavior::kGarbage}},
      {"a server error", {500, SymbolFileOf(kLibId, "libdemo.so")}},
      {"another module's file", {200, SymbolFileOf("B3A2A1A0A5A4A7A6A8A9AAABACADAEAF0", "libdemo.so")}},
      {"no symbol file", {200, "<html>not here</html>"}},
  };
  for (const Case& c : cases) {
    // Every case has its own store, since a miss recorded by one case would otherwise make Fetch
    // skip the next without a request.
    FetchScene scene;
    ASSERT_TRUE(scene.Open());
    // The 500 case serves a body that would be accepted with status 200, so the status alone must
    // reject it. The wrong module's id differs from the right one in its first digit only.
    test::LoopbackHttpServer server(c.server);
    SymbolFetcher fetcher(&scene.store, scene.Options({server.url()}),
                          [&](const std::string& line) { scene.lines.push_back(line); });
    std::string why;
    ASSERT_TRUE(fetcher.Start(&why)) << why;
    EXPECT_FALSE(fetcher.Fetch(LibModule())) << c.what;
    EXPECT_FALSE(scene.store.HasSymbols("libdemo.so", kLibId)) << c.what;
    ASSERT_FALSE(scene.lines.empty()) << c.what;
    // A broken server ends in the same line as a plain 404.
    EXPECT_NE(scene.lines.back().find("on no symbol server"), std::string::npos) << c.what << ": " << scene.lines.back();
    fetcher.Stop();
    // No download is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(scene.store.directory() / ".fetch")) {
      // The folder also holds the misses, which are meant to stay, so only names with the download
      // prefix count as leftovers.
      EXPECT_FALSE(entry.path().filename().string().starts_with("dl-")) << c.what;
    }
  }
}

}  // namespace
}  // namespace zq::collector
