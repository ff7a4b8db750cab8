// Windows-only checks of the platform layer against real Win32 objects
// (mappings, events, environment, child processes), which the portable tests
// cannot create.
#include <windows.h>
// <windows.h> maps the name to GetEnvironmentVariableW; the platform layer
// keeps its own, declared below.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/aes_cbc.h"
#include "platform/debug_output.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/handoff.h"
#include "platform/win/wide_string_win.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/sleeping_child_win.h"

namespace zq {
namespace {

using platform::Utf8ToWide;
using platform::WideToUtf8;

// ---------------------------------------------------------------------------
// Helper child roles. Started with kRoleVariable set, this test binary does
// the named job and exits before GoogleTest runs.

constexpr char kRoleVariable[] = "ZQ_WINDOWS_PLATFORM_TEST_ROLE";
// 1 MiB for each stream, which the flood role writes as 256 rounds of 4096 bytes.
constexpr std::size_t kFloodBytes = 1 << 20;
constexpr std::string_view kChildMark = "from child";

// Writes to the Win32 handle directly, so the C run-time's text mode cannot turn "\n" into "\r\n"
// and the parent can compare exact bytes. The result is not checked here; a short write shows up
// as a mismatch in the parent.
void WriteHandle(DWORD which, std::string_view text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The marker lets the parent tell a missing variable from one that is set but empty.
std::string ValueOrUnset(const char* name) {
  return platform::GetEnvironmentValue(name).value_or("(unset)");
}

// Runs the role named by kRoleVariable, if any, and never returns then.
int RunChildRoleIfAsked() {
  const std::optional<std::string> role = platform::GetEnvironmentValue(kRoleVariable);
  if (!role) return 0;
  // Stays 100 for an unknown role, and for "handles" with an argument count other than 3, so
  // neither can pass for a success.
  UINT code = 100;
  if (*role == "echo") {
    // Each argument as the C run-time split it, then two variables.
    std::string text;
    // Starts at index 0, so the program name is echoed too and the parent can compare its whole
    // argument list.
    for (int i = 0; i < __argc; ++i) text += std::string("[") + __argv[i] + "]\n";
    text += "ZQ_CHILD_ADDED=" + ValueOrUnset("ZQ_CHILD_ADDED") + "\n";
    text += "ZQ_CHILD_REMOVED=" + ValueOrUnset("ZQ_CHILD_REMOVED") + "\n";
    WriteHandle(STD_OUTPUT_HANDLE, text);
    WriteHandle(STD_ERROR_HANDLE, "to standard error");
    code = 3;
  } else if (*role == "handles" && __argc == 3) {
    // Argument 1: an inherited event; argument 2: an inherited mapping.
    const platform::ScopedMappedView view(std::strtoull(__argv[2], nullptr, 10), 56);
    if (view.valid()) kChildMark.copy(reinterpret_cast<char*>(view.data()), kChildMark.size());
    // The event is set only if the view is valid, and after the mark has been copied. Exit code 0
    // therefore means that both handles worked.
    code = view.valid() && platform::SignalEvent(std::strtoull(__argv[1], nullptr, 10)) ? 0 : 1;
  } else if (*role == "flood") {
    // Fills both pipes far beyond their buffers, alternately.
    const std::string out(4096, 'o');
    const std::string err(4096, 'e');
    for (std::size_t done = 0; done < kFloodBytes; done += out.size()) {
      WriteHandle(STD_OUTPUT_HANDLE, out);
      WriteHandle(STD_ERROR_HANDLE, err);
    }
    code = 0;
  } else if (*role == "sleep") {
    // Far longer than the 500 ms timeout and the 20 s limit in the parent's test, so a child that
    // was not terminated would be noticed.
    Sleep(60000);
    code = 0;
  } else if (*role == "stderr") {
    // Goes through the platform layer and not WriteHandle, because the layer's own handling of
    // long text and line ends is what the parent checks.
    platform::WriteStandardError(std::string(300000, 's') + "|line\n");
    code = 0;
  } else if (*role == "executable") {
    // The line feed separates the path from the product name. With no product name the output
    // simply ends after it.
    WriteHandle(STD_OUTPUT_HANDLE, platform::GetExecutablePath().value_or("(none)") + "\n" +
                                       platform::GetExecutableProductName());
    code = 0;
  }
  // Ends the process from inside a static initialiser, so main is not reached in a helper child.
  ExitProcess(code);
}

// Exists for its initialiser, which runs the role before main. The constants the roles read are
// constexpr, so they are ready however early this runs.
[[maybe_unused]] const int kChildRole = RunChildRoleIfAsked();

// ---------------------------------------------------------------------------
// Test helpers.

using test::ScopedHandle;

// Sets (or, with nullptr, removes) a variable of this process; restores the
// old value when destroyed.
class ScopedEnvironmentVariable final {
 public:
  ScopedEnvironmentVariable(std::wstring name, const wchar_t* value) : name_(std::move(name)) {
    // With no buffer the call returns the size including the terminator, and with one the length
    // without it: "abc" gives 4, then 3. An empty variable gives 1, then 0, so old_ holds an empty
    // string and not nullopt.
    const DWORD size = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
    if (size > 0) {
      old_.emplace(size, L'\0');
      old_->resize(GetEnvironmentVariableW(name_.c_str(), old_->data(), size));
    }
    // Removing a variable that does not exist may report failure, so the result counts only when a
    // value is being set.
    EXPECT_TRUE(SetEnvironmentVariableW(name_.c_str(), value) || value == nullptr);
  }
  ~ScopedEnvironmentVariable() {
    // A null value deletes the variable, which is the right restore when there was none before.
    SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr);
  }
  // A copy would restore the old value a second time, possibly after a later change.
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

std::string SelfPath() { return platform::GetExecutablePath().value_or(""); }

// Runs this binary as a helper child in |role|.
test::ChildProcessResult RunRole(const std::string& role, std::vector<std::string> arguments,
                                 test::ChildProcessOptions options = {}) {
  // The program, the arguments and the role variable replace whatever the caller put in options;
  // its other settings are kept. The first argument becomes the child's argv[0], which is why
  // callers pass a filler such as "child".
  options.program = SelfPath();
  options.arguments = std::move(arguments);
  options.environment[kRoleVariable] = role;
  return test::RunChildProcess(options);
}

// A 56-byte shared section backed by the paging file.
HANDLE CreateBlockMapping() {
  // Without security attributes the handle starts out not inheritable, and without a name a child
  // cannot open the section by itself. Its bytes start as zero.
  return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 56, nullptr);
}

// A timeout of 0 only polls. The wait would reset an auto-reset event, so the events checked with
// this are manual-reset ones.
bool IsSignaled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

// ---------------------------------------------------------------------------
// UTF-8 <-> UTF-16.

TEST(WideString, ConvertsBothWays) {
  struct Case {
    std::string_view utf8;
    std::wstring_view utf16;
  };
  using namespace std::literals;
  // Each pair is checked in both directions, so it must survive a round trip. The sv suffix keeps
  // the length of the literal; without it the text with the embedded NUL would end after "nul".
  const Case cases[] = {
      {""sv, L""sv},
      {"plain ASCII"sv, L"plain ASCII"sv},
      {"nul\0inside"sv, L"nul\0inside"sv},
      {"\xC3\xA9t\xC3\xA9"sv, L"\u00E9t\u00E9"sv},  // two-byte forms
      {"\xE2\x82\xAC 5"sv, L"\u20AC 5"sv},          // three-byte form
      {"\xF0\x9F\x98\x80!"sv, L"\xD83D\xDE00!"sv},  // surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(platform::WideToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(WideString, InvalidInputBecomesReplacementCharacter) {
  // Octal escapes: a hexadecimal one would swallow the "b".
  EXPECT_EQ(platform::Utf8ToWide("a\377b"), L"a\uFFFDb");
  // U+D800 is the first half of a surrogate pair, and 'b' cannot complete it. The expected bytes
  // \357\277\275 are EF BF BD, the UTF-8 form of U+FFFD.
  const std::wstring lone_surrogate = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  EXPECT_EQ(platform::WideToUtf8(lone_surrogate), "a\357\277\275b");
}

// ---------------------------------------------------------------------------
// AES on CNG.

// What BCRYPT_BLOCK_PADDING accepts when decrypting differs between CNG
// implementations (Wine's takes a zero or mismatched padding), so the layer
// checks the padding itself. The first ciphertext block of an encrypted
// plaintext decrypts to exactly that plaintext's first block, which makes
// each padding below.
TEST(WindowsAesCbc, ChecksPaddingItself) {
  // Key and IV are 16 bytes each, which makes this AES with a 128-bit key.
  constexpr std::string_view kKey = "0123456789abcdef";
  constexpr std::string_view kIv = "fedcba9876543210";
  using namespace std::literals;
  struct Case {
    std::string block;
    platform::AesCbcStatus expected;
    std::string plaintext;
  };
  // The last byte N gives the padding length: it must be 1 to 16, and the last N bytes must all
  // equal N. So 0 and 0x11 (17) are out of range, and 01 02 and 03 02 03 are inconsistent. 02 02
  // strips two bytes and leaves 14, while sixteen 0x10 bytes strip the whole block. The s suffix
  // on "\x00" keeps the zero byte, which a plain literal would drop.
  const Case cases[] = {
      {std::string(15, 'a') + "\x00"s, platform::AesCbcStatus::kDecryptFailed, ""},
      {std::string(14, 'a') + "\x01\x02", platform::AesCbcStatus::kDecryptFailed, ""},
      {std::string(13, 'a') + "\x03\x02\x03", platform::AesCbcStatus::kDecryptFailed, ""},
      {std::string(15, 'a') + "\x11", platform::AesCbcStatus::kDecryptFailed, ""},
      {std::string(14, 'a') + "\x02\x02", platform::AesCbcStatus::kOk, std::string(14, 'a')},
      {std::string(16, '\x10'), platform::AesCbcStatus::kOk, ""},
  };
  for (const Case& c : cases) {
    std::string ciphertext;
    ASSERT_EQ(platform::AesCbcEncrypt(kKey, kIv, c.block, &ciphertext),
              platform::AesCbcStatus::kOk);
    // A plaintext of exactly one block gets a whole block of padding: 16 + 16 = 32.
    ASSERT_EQ(ciphertext.size(), 32u);
    std::string plaintext = "untouched";
    // Dropping the second block removes the real padding, so the end of c.block is now read as
    // padding.
    EXPECT_EQ(platform::AesCbcDecrypt(kKey, kIv, ciphertext.substr(0, 16), &plaintext), c.expected)
        << static_cast<int>(c.block.back());
    // On failure the output string must keep what it held before the call.
    EXPECT_EQ(plaintext, c.expected == platform::AesCbcStatus::kOk ? c.plaintext : "untouched");
  }
}

// ---------------------------------------------------------------------------
// Environment.

TEST(WindowsEnvironment, ReadsValuesSetThroughWin32) {
  struct Case {
    const wchar_t* name;
    std::wstring value;
    std::string expected;
  };
  // The long value goes well beyond a small fixed buffer, the second case needs non-ASCII
  // conversion of both name and value, and the empty value must come back as an empty string and
  // not as nullopt.
  const Case cases[] = {
      {L"ZQ_TEST_LONG", std::wstring(5000, L'v'), std::string(5000, 'v')},
      {L"ZQ_TEST_\u00DC", L"gr\u00FC\u00DF \u2713 \xD83D\xDE00",
       "gr\xC3\xBC\xC3\x9F \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {L"ZQ_TEST_EMPTY", L"", ""},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so the old value is back before the next case starts.
    const ScopedEnvironmentVariable variable(c.name, c.value.c_str());
    EXPECT_EQ(platform::GetEnvironmentValue(WideToUtf8(c.name)), c.expected)
        << WideToUtf8(c.name);
  }
  const ScopedEnvironmentVariable removed(L"ZQ_TEST_REMOVED", nullptr);
  EXPECT_EQ(platform::GetEnvironmentValue("ZQ_TEST_REMOVED"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Directories.

TEST(WindowsDirectories, TempDirectoryFollowsTmpVariable) {
  const test::ScopedTempDir parent;
  const std::wstring folder = parent.path().wstring() + L"\\t\u00E9mp \u20AC";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  // Windows looks at TMP before the other variables that can name the temporary folder, so setting
  // this one is enough.
  const ScopedEnvironmentVariable tmp(L"TMP", folder.c_str());
  // The trailing backslash is part of the expected result, although the variable was set without
  // one.
  EXPECT_EQ(platform::GetTempDirectory(), WideToUtf8(folder) + "\\");
}

TEST(WindowsDirectories, ProductNameEmptyWithoutVersionResource) {
  // This test binary is built without a version resource.
  DWORD ignored = 0;
  // Checks the precondition first: if this binary ever gained a version resource, the test would
  // stop here and not fail on a misleading name.
  ASSERT_EQ(GetFileVersionInfoSizeW(Utf8ToWide(SelfPath()).c_str(), &ignored), 0u);
  EXPECT_EQ(platform::GetExecutableProductName(), "");
}

TEST(WindowsDirectories, ExecutablePathOfNonAsciiName) {
  const test::ScopedTempDir temp;
  const std::wstring folder = temp.path().wstring() + L"\\\u00DCbung \u20AC";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  // A hard link: the running copy is this binary under another name.
  const std::wstring link = folder + L"\\verkn\u00FCpft.exe";
  // A hard link cannot cross volumes, so the temporary folder must be on the same volume as this
  // binary; the error code in the message helps to spot that.
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), Utf8ToWide(SelfPath()).c_str(), nullptr))
      << GetLastError();
  test::ChildProcessOptions options;
  options.program = WideToUtf8(link);
  // This becomes argv[0] and differs from the real path on purpose: a path taken from argv[0]
  // would fail the comparison below.
  options.arguments = {"linked.exe"};
  options.environment[kRoleVariable] = "executable";
  const test::ChildProcessResult result = test::RunChildProcess(options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  // Nothing follows the line feed, because the linked binary has no version resource and so no
  // product name.
  EXPECT_EQ(result.standard_output, WideToUtf8(link) + "\n");
}

// One node of a version resource: wLength, wValueLength, wType, the key,
// padding to 32 bits, the value, then each child at a 32-bit boundary.
// wValueLength counts characters for text values and bytes otherwise.
std::string VersionNode(std::wstring_view key, std::string_view value, bool text,
                        const std::vector<std::string>& children = {}) {
  // Rounds up to a multiple of 4: 30 becomes 32, and 32 stays 32.
  const auto pad = [](std::string* bytes) { bytes->resize((bytes->size() + 3) & ~std::size_t{3}); };
  // Room for the three header words, which are written last because the total length is known only
  // then.
  std::string node(6, '\0');
  node.append(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(wchar_t));
  node.append(sizeof(wchar_t), '\0');
  // For the key "ProductName" this is 6 + 22 + 2 = 30 bytes, so two bytes of padding come before
  // the value.
  pad(&node);
  node += value;
  for (const std::string& child : children) {
    // Padding goes before a child and not after it, so a child's own length excludes it and the
    // node has none at its end.
    pad(&node);
    node += child;
  }
  // The first word covers the whole node with its children, so a node must stay below 65536 bytes.
  // For the text value "user" with its NUL, the 10 bytes are given as 5 characters.
  const WORD header[3] = {static_cast<WORD>(node.size()),
                          static_cast<WORD>(text ? value.size() / sizeof(wchar_t) : value.size()),
                          static_cast<WORD>(text ? 1 : 0)};
  std::memcpy(node.data(), header, sizeof header);
  return node;
}

// One string table of the resource: language and code page together form its key, and the name is
// its single entry.
struct StringTable {
  WORD language;
  WORD code_page;
  std::wstring product_name;
};

// A version resource with the given translation pairs (none: no
// VarFileInfo) and string tables, each holding only ProductName.
std::string VersionResource(const std::vector<std::pair<WORD, WORD>>& translation,
                            const std::vector<StringTable>& tables) {
  // Only the signature and the structure version are filled in; the numeric version fields stay
  // zero.
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  std::vector<std::string> string_tables;
  for (const StringTable& table : tables) {
    // Lower-case digits, as resource scripts usually spell them.
    wchar_t key[9];
    // Eight hexadecimal digits and the terminator fill the 9 characters: 0x0407 with code page
    // 1200 gives "040704b0".
    swprintf(key, 9, L"%04x%04x", table.language, table.code_page);
    const std::wstring& name = table.product_name;
    // The size includes the terminating NUL, which belongs to a text value in a version resource.
    const std::string value(reinterpret_cast<const char*>(name.c_str()),
                            (name.size() + 1) * sizeof(wchar_t));
    string_tables.push_back(VersionNode(key, "", true, {VersionNode(L"ProductName", value, true)}));
  }
  std::vector<std::string> children = {VersionNode(L"StringFileInfo", "", true, string_tables)};
  if (!translation.empty()) {
    std::string pairs;
    for (const auto& [language, code_page] : translation) {
      // Language first, then code page, 4 bytes a pair. The node is marked as binary, so its value
      // length counts bytes.
      const WORD pair[2] = {language, code_page};
      pairs.append(reinterpret_cast<const char*>(pair), sizeof pair);
    }
    children.push_back(
        VersionNode(L"VarFileInfo", "", true, {VersionNode(L"Translation", pairs, false)}));
  }
  // The root's value is the binary fixed block; the string tables and the translation hang below
  // it as children.
  return VersionNode(L"VS_VERSION_INFO",
                     std::string_view(reinterpret_cast<const char*>(&fixed), sizeof fixed), false,
                     children);
}

TEST(WindowsDirectories, ProductNameFromVersionResource) {
  // The lookup depends on the user's language, so the cases are built from the language of the
  // machine that runs the test.
  const WORD user = GetUserDefaultLangID();
  const WORD own = user == 0x0407 ? 0x040C : 0x0407;  // any language but the user's
  constexpr WORD kUnicode = 1200;
  constexpr WORD kWestern = 1252;
  struct Case {
    const char* what;
    std::vector<std::pair<WORD, WORD>> translation;
    std::vector<StringTable> tables;
    std::string expected;
  };
  // The first four cases remove the best match one at a time, which fixes the order: own language
  // with 1200, user's language with 1200, own language with 1252, user's language with 1252. The
  // first case lists its tables in the reverse of that order, so simply taking the first table
  // would fail.
  const Case cases[] = {
      {"own table first",
       {{own, kUnicode}},
       {{user, kWestern, L"user western"},
        {own, kWestern, L"own western"},
        {user, kUnicode, L"user"},
        {own, kUnicode, L"Pr\u00F6dukt \u2122"}},
       "Pr\303\266dukt \xE2\x84\xA2"},
      {"then the user's language",
       {{own, kUnicode}},
       {{user, kWestern, L"user western"},
        {own, kWestern, L"own western"},
        {user, kUnicode, L"user"}},
       "user"},
      {"then code page 1252",
       {{own, kUnicode}},
       {{user, kWestern, L"user western"}, {own, kWestern, L"own western"}},
       "own western"},
      {"then both", {{own, kUnicode}}, {{user, kWestern, L"user western"}}, "user western"},
      {"only the first pair counts",
       {{0x0411, 932}, {own, kUnicode}},
       {{own, kUnicode, L"second pair"}},
       ""},
      {"no table matches", {{own, kUnicode}}, {{0x0411, kUnicode, L"other"}}, ""},
      {"no translation", {}, {{own, kUnicode, L"untranslated"}}, ""},
  };
  const test::ScopedTempDir temp;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring copy =
        temp.path().wstring() + L"\\versioned" + std::to_wstring(++index) + L".exe";
    // The name is read from the running executable's own file, and a running program's file cannot
    // be changed, so each case edits a numbered copy and then starts it.
    ASSERT_TRUE(CopyFileW(Utf8ToWide(SelfPath()).c_str(), copy.c_str(), TRUE));
    // FALSE keeps the copy's existing resources; the version resource is added to them.
    const HANDLE update = BeginUpdateResourceW(copy.c_str(), FALSE);
    ASSERT_NE(update, nullptr);
    std::string resource = VersionResource(c.translation, c.tables);
    const BOOL updated = UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO),
                                         MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), resource.data(),
                                         static_cast<DWORD>(resource.size()));
    // The second argument discards the changes when the update failed. The "&& updated" still
    // fails the test then, even if discarding itself succeeds.
    ASSERT_TRUE(EndUpdateResourceW(update, !updated) && updated);

    test::ChildProcessOptions options;
    options.program = WideToUtf8(copy);
    options.arguments = {"versioned.exe"};
    options.environment[kRoleVariable] = "executable";
    const test::ChildProcessResult result = test::RunChildProcess(options);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0);
    // The child prints its path, a line feed and the product name; where no table may be chosen,
    // nothing follows the line feed.
    EXPECT_EQ(result.standard_output, WideToUtf8(copy) + "\n" + c.expected);
  }
}

// ---------------------------------------------------------------------------
// Files.

TEST(WindowsFileIo, ReadsNonAsciiPathHeldOpenForWriting) {
  const test::ScopedTempDir temp;
  const std::wstring path = temp.path().wstring() + L"\\\u00FCber \u20AC.log";
  // 100003 bytes with a distinct end, so a read that stops early is noticed.
  const std::string content = std::string(100000, 'x') + "end";
  // Another writer keeps the file open, as a log being appended to.
  const ScopedHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.valid());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                        nullptr));
  EXPECT_TRUE(platform::PathExists(WideToUtf8(path)));
  // The writer is still open here. Windows lets this read open the file only if it shares write
  // access in turn, since the writer already holds that access.
  EXPECT_EQ(platform::ReadWholeFile(WideToUtf8(path)), content);
}

// ---------------------------------------------------------------------------
// Hand-off: the shared block and the release event.

TEST(WindowsHandoff, MappedViewReadsAndWritesRealMapping) {
  const ScopedHandle mapping(CreateBlockMapping());
  ASSERT_TRUE(mapping.valid());
  const platform::ScopedMappedView view(mapping.value(), 56);
  ASSERT_TRUE(view.valid());
  EXPECT_EQ(view.size(), 56u);
  // A second, independent view of the same section sees each side's writes.
  auto* other =
      static_cast<std::uint8_t*>(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 56));
  ASSERT_NE(other, nullptr);
  // The first and the last byte are written, so the view must reach across all 56 bytes.
  view.data()[0] = 0x5A;
  view.data()[55] = 0xA5;
  other[1] = 0x42;
  EXPECT_EQ(other[0], 0x5A);
  EXPECT_EQ(other[55], 0xA5);
  EXPECT_EQ(view.data()[1], 0x42);
  // The second view is a raw pointer and needs unmapping by hand. The checks since it was mapped
  // are EXPECTs, which do not return early, so this line is reached.
  UnmapViewOfFile(other);
}

TEST(WindowsHandoff, MappedViewInvalidForUnusableMappings) {
  const ScopedHandle mapping(CreateBlockMapping());
  ASSERT_TRUE(mapping.valid());
  HANDLE read_only_handle = nullptr;
  // With options of 0 the access mask applies, so the duplicate can map the section for reading
  // but not for writing.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mapping.get(), GetCurrentProcess(),
                              &read_only_handle, FILE_MAP_READ, FALSE, 0));
  const ScopedHandle read_only(read_only_handle);
  const ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  struct Case {
    const char* what;
    NativeHandleValue handle;
    std::size_t size;
  };
  // Each case must give both an invalid view and a null pointer. The oversized request is 1 MiB,
  // far more than the page that a 56-byte section takes up, so rounding up to a page cannot make
  // it fit.
  const Case cases[] = {
      {"null handle", 0, 56},
      {"event handle", event.value(), 56},
      {"handle without write access", read_only.value(), 56},
      {"larger than the section", mapping.value(), 1 << 20},
      {"zero bytes", mapping.value(), 0},
  };
  for (const Case& c : cases) {
    const platform::ScopedMappedView view(c.handle, c.size);
    EXPECT_FALSE(view.valid()) << c.what;
    EXPECT_EQ(view.data(), nullptr) << c.what;
  }
}

TEST(WindowsHandoff, SignalEventSetsManualResetEvent) {
  // TRUE makes it a manual-reset event and FALSE leaves it unset at the start, so the signal seen
  // later comes from SignalEvent.
  const ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  ASSERT_FALSE(IsSignaled(event.get()));
  EXPECT_TRUE(platform::SignalEvent(event.value()));
  EXPECT_TRUE(IsSignaled(event.get()));
  EXPECT_TRUE(IsSignaled(event.get()));  // manual reset: it stays set
}

TEST(WindowsHandoff, SignalEventFailsOnOtherHandles) {
  const ScopedHandle mapping(CreateBlockMapping());
  ASSERT_TRUE(mapping.valid());
  EXPECT_FALSE(platform::SignalEvent(0));
  EXPECT_FALSE(platform::SignalEvent(mapping.value()));
  // The pseudo-handle is a non-null value that stands for a process, so this covers a wrong object
  // type besides the mapping above.
  EXPECT_FALSE(platform::SignalEvent(reinterpret_cast<std::uintptr_t>(GetCurrentProcess())));
}

// ---------------------------------------------------------------------------
// Diagnostic sinks.

// Without a debugger attached, OutputDebugStringA hands each message to a
// listener through the shared "DBWIN_BUFFER" section: it waits for
// "DBWIN_BUFFER_READY", writes the process id and the text, then sets
// "DBWIN_DATA_READY". This test is that listener.
TEST(WindowsDebugOutput, ReachesDebugOutputListener) {
  // Both events are auto-reset: one wait uses up one signal, so the buffer is handed over for one
  // message at a time.
  const ScopedHandle buffer_ready(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY"));
  const ScopedHandle data_ready(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY"));
  const ScopedHandle buffer(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER"));
  ASSERT_TRUE(buffer_ready.valid() && data_ready.valid() && buffer.valid());
  const platform::ScopedMappedView view(buffer.value(), 4096);
  ASSERT_TRUE(view.valid());
  const std::string message = "zq debug message \xC3\xBC";
  // Must come before the write: sender and listener share this thread, so nothing could set the
  // event while OutputDebugStringA waits for it. One signal also allows just one message.
  ASSERT_TRUE(SetEvent(buffer_ready.get()));
  platform::WriteDebugOutput(message);
  // The wait has a limit of 10 seconds, so a message that never arrives fails the test and does
  // not hang it.
  ASSERT_EQ(WaitForSingleObject(data_ready.get(), 10000), WAIT_OBJECT_0);
  DWORD process_id = 0;
  std::memcpy(&process_id, view.data(), sizeof process_id);
  EXPECT_EQ(process_id, GetCurrentProcessId());
  // The text follows the 4-byte process id and is NUL-terminated, which is where this string
  // constructor stops.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()) + sizeof process_id), message);
}

// Standard error keeps the C run-time's text mode: a line feed goes out as
// CR LF, as in every file written in text mode.
TEST(WindowsDebugOutput, StandardErrorCarriesLongTextInTextMode) {
  const test::ChildProcessResult result = RunRole("stderr", {"child"});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  // 300000 characters plus 7 for "|line\r\n", so 300007 bytes in all.
  const std::string expected = std::string(300000, 's') + "|line\r\n";
  EXPECT_EQ(result.standard_error.size(), expected.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing both long strings; the message
  // shows just the last 10 characters.
  EXPECT_TRUE(result.standard_error == expected)
      << "ends with: " << result.standard_error.substr(result.standard_error.size() - 10);
}

// ---------------------------------------------------------------------------
// The child-process helper itself.

TEST(WindowsChildProcess, PassesArgumentsEnvironmentAndOutput) {
  // The parent does have this variable, so "(unset)" in the child proves that unset_environment
  // removed it.
  const ScopedEnvironmentVariable removed(L"ZQ_CHILD_REMOVED", L"present in the parent");
  test::ChildProcessOptions options;
  options.environment["ZQ_CHILD_ADDED"] = "added \xC3\xBC";
  options.unset_environment = {"ZQ_CHILD_REMOVED"};
  // These cover the quoting rules of a Windows command line: spaces, a tab, an empty argument,
  // quotes, and backslashes before a quote or at the end. "C:\Program Files\" needs quotes for its
  // space, and its last backslash must then be doubled, or it would escape the closing quote. The
  // first entry becomes argv[0], which the C run-time splits by simpler rules, so it is a plain
  // one.
  const std::vector<std::string> arguments = {
      "/crash:1:2:3:4:5", "plain",      "two words",          "",
      "quote\"inside",    "trailing\\", "slashes\\\\\"quote", "back\\slash",
      "tab\there",        "end\\\\",    "C:\\Program Files\\"};
  const test::ChildProcessResult result = RunRole("echo", arguments, options);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  // 3 is the echo role's own exit code, so it also shows that the role ran to its end.
  EXPECT_EQ(result.exit_code, 3);
  std::string expected;
  for (const auto& argument : arguments) expected += "[" + argument + "]\n";
  expected += "ZQ_CHILD_ADDED=added \xC3\xBC\nZQ_CHILD_REMOVED=(unset)\n";
  EXPECT_EQ(result.standard_output, expected);
  EXPECT_EQ(result.standard_error, "to standard error");
}

TEST(WindowsChildProcess, ChildUsesInheritedEventAndMapping) {
  const ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const ScopedHandle mapping(CreateBlockMapping());
  ASSERT_TRUE(event.valid() && mapping.valid());
  test::ChildProcessOptions options;
  // An inherited handle has the same value in the child, so the numbers can be passed as plain
  // decimal arguments.
  options.inherited_handles = {event.value(), mapping.value()};
  const test::ChildProcessResult result =
      RunRole("handles", {"child", std::to_string(event.value()), std::to_string(mapping.value())},
              options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_TRUE(IsSignaled(event.get()));
  // The parent's handle keeps the section alive after the child has ended, so a view mapped now
  // still shows what the child wrote.
  const platform::ScopedMappedView view(mapping.value(), 56);
  ASSERT_TRUE(view.valid());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(view.data()), kChildMark.size()),
            kChildMark);
  // Inheritance was lent for the one child only.
  for (HANDLE handle : {event.get(), mapping.get()}) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(handle, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}

TEST(WindowsChildProcess, ChildWithoutInheritedHandleCannotUseIt) {
  const ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const ScopedHandle mapping(CreateBlockMapping());
  ASSERT_TRUE(event.valid() && mapping.valid());
  // The same role and handle values as in the test above, but without inherited_handles, so the
  // numbers alone must not give the child access.
  const test::ChildProcessResult result =
      RunRole("handles", {"child", std::to_string(event.value()), std::to_string(mapping.value())});
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  // The same values may name unrelated objects in the child; ours stay untouched.
  EXPECT_FALSE(IsSignaled(event.get()));
  const platform::ScopedMappedView view(mapping.value(), 56);
  ASSERT_TRUE(view.valid());
  // A new section is zeroed, so a 0 here means that the child's mark, which would start with 'f',
  // was not written.
  EXPECT_EQ(view.data()[0], 0);
}

TEST(WindowsChildProcess, ReadsBothPipesWithoutDeadlock) {
  // The child alternates between the streams and blocks once either pipe is full. A parent that
  // read one pipe to its end before the other would then wait for ever, as would the child.
  const test::ChildProcessResult result = RunRole("flood", {"child"});
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, std::string(kFloodBytes, 'o'));
  EXPECT_EQ(result.standard_error, std::string(kFloodBytes, 'e'));
}

TEST(WindowsChildProcess, TerminatesChildAfterTimeout) {
  test::ChildProcessOptions options;
  options.timeout_ms = 500;
  const auto start = std::chrono::steady_clock::now();
  const test::ChildProcessResult result = RunRole("sleep", {"child"}, options);
  ASSERT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  // The helper reports -1 for a child it had to terminate.
  EXPECT_EQ(result.exit_code, -1);
  // The limit lies well above the 500 ms timeout, to allow for a slow machine, and well below the
  // child's 60 s sleep, so waiting for the child to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(WindowsChildProcess, MissingProgramDoesNotStart) {
  test::ChildProcessOptions options;
  // Appending to this binary's own path gives a name in an existing folder, so the missing file
  // itself is the cause of the failure.
  options.program = SelfPath() + ".missing.exe";
  options.arguments = {"missing"};
  EXPECT_FALSE(test::RunChildProcess(options).started);
}

}  // namespace
}  // namespace zq
