// The installation manifest and its comparison with the shipped md5.json,
// on real files read back from disk.
#include "manifest/install_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "platform/file_io.h"
#include "platform/platform_native.h"
#include "test_support/debug_output_capture.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kSep = kPathSeparator;
// MD5 of "", "a" and "abc" (RFC 1321, appendix A.5).
constexpr const char* kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kMd5A = "0cc175b9c0f1b6a831c399e269772661";
constexpr const char* kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";

// Puts kSep between the parts and none before the first. An empty first part therefore gives a
// leading separator, so {"", "opt", "App"} becomes "/opt/App" on Linux, and an empty part in the
// middle gives a doubled one.
std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string path;
  bool first = true;
  for (const auto part : parts) {
    // A flag is needed here because path.empty() would still hold after an empty first part, and
    // {"", "opt"} would come out as the relative "opt".
    if (!first) path += kSep;
    path += part;
    first = false;
  }
  return path;
}

TEST(ComputeFileMd5, KnownAnswers) {
  // The last input is 80 bytes long and so needs more than one 64-byte MD5 block, while the others
  // fit in one.
  const struct {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", kMd5Empty},
      {"a", kMd5A},
      {"abc", kMd5Abc},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  test::ScopedTempDir dir;
  for (const auto& c : cases) {
    // Every case rewrites the same file, so each digest has to come from the content just written.
    test::WriteFileOrFail(dir.path() / "f", c.content);
    EXPECT_EQ(ComputeFileMd5(dir.Child("f")), c.digest) << c.content;
  }
  // The empty string stands for failure and is distinct from kMd5Empty, the digest of a file that
  // was read and has no bytes.
  EXPECT_EQ(ComputeFileMd5(dir.Child("absent")), "");
  EXPECT_EQ(ComputeFileMd5(dir.Utf8()), "") << "a directory has no digest";
}

TEST(ComputeFileMd5, FileHeldWithoutReadSharing) {
  test::ScopedTempDir dir;
  test::WriteFileOrFail(dir.path() / "locked.dll", "abc");
  // Opened for writing without sharing; Linux has no sharing modes and reads
  // the file (now empty) all the same.
  platform::ScopedFile holder = platform::CreateFileForWriting(dir.Child("locked.dll"));
  ASSERT_TRUE(holder.valid());
  // The holder is still open at this point. With the backslash separator (Windows) the second open
  // is refused and gives ""; elsewhere creating the file has already cut "abc" to nothing, so the
  // digest is that of empty content.
  EXPECT_EQ(ComputeFileMd5(dir.Child("locked.dll")), kSep == '\\' ? "" : kMd5Empty);
}

TEST(InstallationRoot, DirectoryPartOfTheExecutable) {
  // All separators before the file name go, so "/opt/App//app.exe" gives "/opt/App". A root keeps
  // its separator: "/app.exe" gives "/" and not an empty string, and "C:" keeps it because "C:"
  // alone would mean the current directory of that drive.
  const struct {
    std::string executable;
    std::string root;
  } cases[] = {
      {"", "."},
      {"app.exe", "."},
      {Joined({"", "opt", "App", "app.exe"}), Joined({"", "opt", "App"})},
      {Joined({"", "opt", "App", "", "app.exe"}), Joined({"", "opt", "App"})},
      {Joined({"", "app.exe"}), std::string(1, kSep)},
      {Joined({"C:", "App", "app.exe"}), Joined({"C:", "App"})},
      {Joined({"C:", "app.exe"}), std::string("C:") + kSep},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallationRoot(c.executable), c.root) << c.executable;
}

TEST(IsSystemFolder, SharedFoldersOfTheSystem) {
  // The table does not depend on kSep: Windows and Linux forms are judged alike on both platforms.
  // Neighbouring cases mark the borders: "/usr/bin" is a system folder but "/usr/bin/app" is not,
  // and "C:\WINDOWS\System32" matches in any letter case while "/USR/BIN" does not.
  const struct {
    const char* folder;
    bool system;
  } cases[] = {
      {"/", true},
      {"/usr/bin", true},
      {"/usr/bin/", true},
      {"//usr///bin", true},
      {"/bin", true},
      {"/usr/local/bin", true},
      {"/usr/lib", true},
      {"/opt", true},
      {"/tmp", true},
      {"C:\\", true},
      {"c:", true},
      {"C:\\Windows", true},
      {"C:\\WINDOWS\\System32", true},
      {"d:/windows/syswow64", true},
      {"C:\\Program Files", true},
      {"C:\\Program Files (x86)\\", true},
      {"C:\\Users", true},
      {"/opt/app", false},
      {"/usr/lib/app", false},
      {"/usr/bin/app", false},
      {"/tmp/zq_npm_1/app", false},
      {"/home/user/.nvm/versions/node/v20/bin", false},
      {"/USR/BIN", false},
      {"C:\\Program Files\\App", false},
      {"C:\\Users\\me\\AppData\\Local\\App", false},
      {"\\\\server\\share", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemFolder(c.folder), c.system) << c.folder;
}

TEST(ChooseInstallationRoot, StatedFolderFirstNoSystemFolder) {
  const std::string app = Joined({"", "opt", "App"});
  const std::string app_exe = Joined({"", "opt", "App", "app"});
  // What counts as absolute depends on the platform, so the stated folders are chosen by
  // separator; "C:\stated" would be passed over on Linux.
  const std::string stated = kSep == '/' ? "/srv/stated" : "C:\\stated";
  const std::string configured = kSep == '/' ? "/srv/configured" : "D:\\configured";
  const std::string node = kSep == '/' ? "/usr/bin/node" : "C:\\Windows\\System32\\node.exe";
  // The note names the folder as InstallationRoot derives it, here "/usr/bin" on Linux.
  const std::string node_folder = InstallationRoot(node);
  const std::string system_note = "no installation manifest: " + node_folder +
                                  ", the executable's folder, is a system folder, not the application's "
                                  "(state the application's folder: the client's install_dir option or the "
                                  "install_dir setting)";
  // The client's folder wins over the configured one, and that over the executable's folder. An
  // empty client value falls through without a note, and trailing separators are cut from a stated
  // folder. When several things are passed over, their messages are joined with "; " in the order
  // client, setting, system folder.
  const struct {
    std::optional<std::string> client;
    std::string configured;
    std::string executable;
    std::string root;
    std::string note;
  } cases[] = {
      {std::nullopt, "", app_exe, app, ""},
      {stated, configured, node, stated, ""},
      {stated + kSep + kSep, "", node, stated, ""},
      {"", configured, node, configured, ""},
      {std::nullopt, configured, app_exe, configured, ""},
      {std::nullopt, "", node, "", system_note},
      {std::nullopt, "", "", ".", ""},
      {"relative", "", app_exe, app,
       "crash_report_install_dir \"relative\" is not an absolute path: passed over"},
      {"relative", "also" + std::string(1, kSep) + "relative", node, "",
       "crash_report_install_dir \"relative\" is not an absolute path: passed over; install_dir \"also" +
           std::string(1, kSep) + "relative\" is not an absolute path: passed over; " + system_note},
      {std::string(1, kSep) + std::string(kMaxInstallDirBytes, 'a'), "", app_exe, app,
       "crash_report_install_dir \"" + std::string(1, kSep) + std::string(255, 'a') +
           "...\" is too long: passed over"},
  };
  // The last case is one separator plus kMaxInstallDirBytes letters, one byte over the limit, and
  // its note quotes only the first 256 bytes followed by "...". On Windows that path is not
  // absolute either, yet the expected note speaks of the length, so the length is judged first.
  for (const auto& c : cases) {
    const InstallRootChoice choice = ChooseInstallationRoot(c.client, c.configured, c.executable);
    EXPECT_EQ(choice.root, c.root) << c.client.value_or("(none)") << " " << c.configured << " " << c.executable;
    EXPECT_EQ(choice.note, c.note);
  }
  if (kSep == '\\') {
    // Relative on Windows: against the current drive or its directory.
    for (const char* relative : {"\\App", "C:App", "/App"}) {
      EXPECT_EQ(ChooseInstallationRoot(std::string(relative), "", app_exe).root, app) << relative;
    }
    // A stated drive root is kept although IsSystemFolder holds for it: that rule applies only to
    // a root taken from the executable's folder.
    EXPECT_EQ(ChooseInstallationRoot(std::string("C:\\"), "", app_exe).root, "C:\\");
    EXPECT_EQ(ChooseInstallationRoot(std::string("\\\\server\\share\\App"), "", app_exe).root,
              "\\\\server\\share\\App");
  } else {
    // As with the drive root on Windows, a stated "/" is taken as it is.
    EXPECT_EQ(ChooseInstallationRoot(std::string("/"), "", app_exe).root, "/");
    // Without a leading "/" this is a relative path on Linux, so the executable's folder is used.
    EXPECT_EQ(ChooseInstallationRoot(std::string("C:\\App"), "", app_exe).root, app);
  }
}

// An installation below a temporary directory.
class InstallTree : public ::testing::Test {
 protected:
  // Gives the path only. The fixture does not create the folder, so a test that adds no file works
  // on a root that does not exist.
  std::string Root() const { return dir_.Child("install"); }
  // |relative| is written with "/" on both platforms, which fs::path accepts; the keys that come
  // back use the platform's separator, so expectations are built with Joined.
  void Add(const std::string& relative, std::string_view content = "a") {
    test::WriteFileOrFail(dir_.path() / "install" / fs::path(relative), content);
  }
  // Drops the digests and the order, for tests that only ask which files were listed.
  std::set<std::string> Keys(const json& files) const {
    std::set<std::string> keys;
    for (const auto& [key, digest] : files.items()) keys.insert(key);
    return keys;
  }

  // googletest constructs a new fixture object for each test, so no files carry over from one test
  // to the next.
  test::ScopedTempDir dir_;
};

TEST_F(InstallTree, NestedKeysRelativeToTheRoot) {
  Add("a.dll", "a");
  Add("sub/b.pak", "abc");
  Add("sub/deeper/.hidden", "");
  // Only files are listed, so an empty directory must leave no key, while the dot file above is
  // listed like any other.
  fs::create_directories(dir_.path() / "install" / "empty_dir");
  const json files = BuildFileDigestList(Root(), {});
  const json expected = {{"a.dll", kMd5A},
                         {Joined({"sub", "b.pak"}), kMd5Abc},
                         {Joined({"sub", "deeper", ".hidden"}), kMd5Empty}};
  EXPECT_EQ(files, expected);
}

TEST_F(InstallTree, DriveOrFileSystemRootGivesWholePaths) {
  // A root that ends with its separator (a drive root, "/") leaves the keys
  // whole: root + separator does not occur in them.
  Add("a.dll", "a");
  // Root + separator now ends in two separators, and no enumerated path contains that, so nothing
  // is cut from the front of the keys.
  const std::string root = Root() + kSep;
  EXPECT_EQ(BuildFileDigestList(root, {}), (json{{root + "a.dll", kMd5A}}));
}

TEST_F(InstallTree, IgnoredDirectoriesByComponent) {
  Add("a.dll");
  Add("locales/en.pak");
  Add("resources/app/main.js");
  Add("resources/app.asar");
  Add("resources/application/x.js");
  const std::string en = Joined({"locales", "en.pak"});
  const std::string main_js = Joined({"resources", "app", "main.js"});
  const std::string asar = Joined({"resources", "app.asar"});
  const std::string x_js = Joined({"resources", "application", "x.js"});
  // An entry matches whole components of a directory path: "resources/app" removes main.js but
  // neither app.asar nor application/x.js. "Locales" fails on letter case, and "a.dll" removes
  // nothing because it names a file. A trailing "/" makes no difference, and the empty entry in
  // the last case removes everything.
  const struct {
    std::vector<std::string> ignore;
    std::set<std::string> keys;
  } cases[] = {
      {{}, {"a.dll", en, main_js, asar, x_js}},
      {{"locales"}, {"a.dll", main_js, asar, x_js}},
      {{"Locales"}, {"a.dll", en, main_js, asar, x_js}},
      {{"a.dll"}, {"a.dll", en, main_js, asar, x_js}},
      {{"resources/app"}, {"a.dll", en, asar, x_js}},
      {{"resources/app/"}, {"a.dll", en, asar, x_js}},
      {{"resources", "locales"}, {"a.dll"}},
      {{"nothing", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Keys(BuildFileDigestList(Root(), c.ignore)), c.keys)
        << ::testing::PrintToString(c.ignore);
  }
}

TEST_F(InstallTree, AtMost5000FilesInEnumerationOrderIgnoredNotCounted) {
  // Two directories of 3000 files put the limit of 5000 inside the second one listed: 3000 from
  // the first and 2000 from the second.
  for (int i = 0; i < 3000; ++i) {
    Add("a/f" + std::to_string(i), "");
    Add("b/f" + std::to_string(i), "");
  }
  // The directory found last is listed first, then the other, each in the
  // order the file system lists it.
  std::vector<std::string> dirs;
  // The order of a directory_iterator is unspecified, so the test asks the file system for it and
  // does not assume that "a" comes before "b".
  for (const auto& entry : fs::directory_iterator(dir_.path() / "install")) {
    dirs.push_back(test::PathToUtf8(entry.path().filename()));
  }
  // The loop below indexes dirs[0] and dirs[1], so the test must stop here if there are not two.
  ASSERT_EQ(dirs.size(), 2u);
  std::vector<std::string> order;
  for (const auto& name : {dirs[1], dirs[0]}) {
    for (const auto& entry : fs::directory_iterator(dir_.path() / "install" / name)) {
      order.push_back(Joined({name, test::PathToUtf8(entry.path().filename())}));
    }
  }
  const json files = BuildFileDigestList(Root(), {});
  // The first 5000 entries of |order| are all of dirs[1] and the first 2000 of dirs[0].
  EXPECT_EQ(Keys(files), std::set<std::string>(order.begin(), order.begin() + kMaxDigestedFiles));
  // With the first directory ignored, all 3000 of the second are listed:
  // the ignored files took none of the 5000 places.
  const json rest = BuildFileDigestList(Root(), {dirs[1]});
  EXPECT_EQ(Keys(rest), std::set<std::string>(order.begin() + 3000, order.end()));
}

TEST_F(InstallTree, ManifestBesideTheDump) {
  Add("a.dll", "a");
  Add("sub/b.pak", "abc");
  const std::string dump = dir_.Child("dumps/app.exe_1.dmp");
  fs::create_directories(dir_.path() / "dumps");
  test::DebugOutputCapture capture;
  const InstallManifest manifest = WriteInstallManifest(Root(), dump, {});
  const json& document = manifest.document;
  const auto messages = capture.Finish();
  // "files" before "root", compact, separators escaped as JSON wants them.
  const std::string expected = json{{"files", {{"a.dll", kMd5A}, {Joined({"sub", "b.pak"}), kMd5Abc}}},
                                    {"root", Root()}}
                                   .dump();
  // The text is compared byte for byte, which works because nlohmann::json keeps object keys
  // sorted and so always serialises them in the same order.
  EXPECT_EQ(test::ReadFileOrEmpty(test::Utf8ToPath(dump + ".json")), expected);
  // The returned document must equal the file's content, since the caller passes it on to
  // CheckInstallIntegrity without reading the file again.
  EXPECT_EQ(document.dump(), expected);
  // This holds only while the path of the temporary directory, which is part of the text as
  // "root", contains no blank.
  EXPECT_EQ(expected.find_first_of(" \n"), std::string::npos);
  EXPECT_TRUE(expected.starts_with("{\"files\":{\"a.dll\":"));
  // The caller uploads the file: nothing is said here.
  EXPECT_EQ(messages, std::vector<std::string>{});
  EXPECT_EQ(manifest.path, dump + ".json");
  EXPECT_TRUE(manifest.written);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "dumps")) {
    names.push_back(test::PathToUtf8(entry.path().filename()));
  }
  // The manifest is written beside its final name and renamed, so a leftover would show up as a
  // second entry. The dump itself is not listed because the test never creates it.
  EXPECT_EQ(names, std::vector<std::string>{"app.exe_1.dmp.json"}) << "no temporary file left";
}

TEST_F(InstallTree, NoDumpNoManifestFile) {
  Add("a.dll", "a");
  // With an empty dump path the manifest's path is just ".json", relative to the working
  // directory. A file of that name from elsewhere would make the check after the call meaningless.
  ASSERT_FALSE(fs::exists(".json"));
  test::DebugOutputCapture capture;
  const InstallManifest manifest = WriteInstallManifest(Root(), "", {});
  EXPECT_EQ(capture.Finish(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(".json"));
  EXPECT_EQ(manifest.path, ".json");
  EXPECT_FALSE(manifest.written);
  // The document is still complete without a dump, because the integrity check needs it either
  // way.
  EXPECT_EQ(manifest.document, (json{{"files", {{"a.dll", kMd5A}}}, {"root", Root()}}));
}

TEST_F(InstallTree, MissingRootGivesAnEmptyList) {
  // The result is an empty object and not null, so "files" is written as {} below.
  EXPECT_EQ(BuildFileDigestList(Root(), {}), json::object());
  EXPECT_TRUE(WriteInstallManifest(Root(), dir_.Child("d.dmp"), {}).written);
  // The root goes through json(...).dump() to be quoted and escaped, as its backslashes on Windows
  // have to be doubled.
  EXPECT_EQ(test::ReadFileOrEmpty(dir_.path() / "d.dmp.json"),
            R"({"files":{},"root":)" + json(Root()).dump() + "}");
}

// CheckInstallIntegrity with the marker directory under a temporary
// directory: App/ for the application "App" and the executable app.exe.
class IntegrityCheck : public ::testing::Test {
 protected:
  // The root exists from the start, so a test that ships nothing tests a missing md5.json and not
  // a missing installation.
  IntegrityCheck() { fs::create_directories(dir_.path() / "install"); }
  std::string Root() const { return dir_.Child("install"); }
  // Ends with a separator because CheckInstallIntegrity appends the file names directly to it.
  // MarkerDir is the same place as a path; neither creates it.
  std::string MarkerDirText() const { return dir_.Child("temp") + kSep + "App" + kSep; }
  fs::path MarkerDir() const { return dir_.path() / "temp" / "App"; }
  std::string Missing() const { return test::ReadFileOrEmpty(MarkerDir() / "app.exe.missing"); }
  std::string Critical() const { return test::ReadFileOrEmpty(MarkerDir() / "app.exe.flag"); }
  // Takes raw text and not a JSON value, so that tests can ship manifests that do not parse.
  void Ship(std::string_view text) { test::WriteFileOrFail(dir_.path() / "install" / "md5.json", text); }
  // |files| stands in for the digests of the current installation: nothing named in it has to
  // exist below the root. The list of uploads is cleared first, so it holds the reports of the
  // latest call only.
  void Check(const json& files, const std::vector<std::string>& extensions = {}) {
    uploaded_.clear();
    CheckInstallIntegrity(Root(), json{{"files", files}, {"root", Root()}}, extensions, "app.exe",
                          MarkerDirText(), [this](const std::string& path) { uploaded_.push_back(path); });
  }
  std::string MissingPath() const { return MarkerDirText() + "app.exe.missing"; }
  std::set<std::string> MarkerDirEntries() const {
    std::set<std::string> names;
    // With an error code the iterator of a directory that does not exist is simply at its end; the
    // overload without one would throw.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(MarkerDir(), error)) {
      names.insert(test::PathToUtf8(entry.path().filename()));
    }
    return names;
  }
  // Both reports have the shape of the manifest, {"files", "root"}, with only the differences
  // under "files".
  std::string Report(const json& differences) const {
    return json{{"files", differences}, {"root", Root()}}.dump();
  }

  test::ScopedTempDir dir_;
  std::vector<std::string> uploaded_;  // the reports that Check handed for upload
};

TEST_F(IntegrityCheck, DifferencesAndCriticalKinds) {
  const std::string kA(kMd5A), kAbc(kMd5Abc);
  // An upper-case copy of the same digest counts as a difference, because digests are compared
  // byte by byte.
  std::string upper_a = kA;
  std::transform(upper_a.begin(), upper_a.end(), upper_a.begin(), ::toupper);
  // The comparison walks the shipped keys only: "new.dll", present just in the current list, is no
  // difference. A vanished file and one whose current digest is "" both end up as "" in the
  // report.
  const struct {
    const char* name;
    json shipped;
    json current;
    // An empty list selects the default extensions; a list that is given replaces them, so with
    // {"txt"} a changed app.exe is not critical. The key is put in lower case but the extension is
    // not, so "DLL" does not match "a.dll". An empty extension is contained in every key and makes
    // any difference critical.
    std::vector<std::string> extensions;
    json differences;  // null: no report
    // Extensions are looked for anywhere in the key: "objs\readme.txt" is critical through the
    // "js" in "objs", and "node_modules\x\readme.md" through "node".
    bool critical;
  } cases[] = {
      {"changed readme", {{"readme.txt", kA}, {"app.exe", kA}}, {{"readme.txt", kAbc}, {"app.exe", kA}, {"new.dll", kA}}, {},
       {{"readme.txt", kAbc}}, false},
      {"missing file", {{"gone.txt", kA}, {"readme.txt", kA}}, {{"readme.txt", kA}}, {}, {{"gone.txt", ""}}, false},
      {"unreadable file", {{"readme.txt", kA}}, {{"readme.txt", ""}}, {}, {{"readme.txt", ""}}, false},
      {"changed asar", {{"resources\\app.asar", kA}}, {{"resources\\app.asar", kAbc}}, {},
       {{"resources\\app.asar", kAbc}}, true},
      {"node in the path", {{"node_modules\\x\\readme.md", kA}}, {{"node_modules\\x\\readme.md", kAbc}}, {},
       {{"node_modules\\x\\readme.md", kAbc}}, true},
      {"substring, not suffix", {{"objs\\readme.txt", kA}}, json::object(), {}, {{"objs\\readme.txt", ""}}, true},
      {"upper-case key", {{"APP.EXE", kA}}, {{"APP.EXE", kAbc}}, {}, {{"APP.EXE", kAbc}}, true},
      {"upper-case digests", {{"readme.txt", upper_a}}, {{"readme.txt", kA}}, {}, {{"readme.txt", kA}}, false},
      {"configured txt", {{"readme.txt", kA}}, {{"readme.txt", kAbc}}, {"txt"}, {{"readme.txt", kAbc}}, true},
      {"configured txt, exe", {{"app.exe", kA}}, {{"app.exe", kAbc}}, {"txt"}, {{"app.exe", kAbc}}, false},
      {"configured DLL", {{"a.dll", kA}}, {{"a.dll", kAbc}}, {"DLL"}, {{"a.dll", kAbc}}, false},
      {"configured empty", {{"readme.txt", kA}}, {{"readme.txt", kAbc}}, {"zzz", ""}, {{"readme.txt", kAbc}}, true},
      {"not a string", {{"readme.txt", 5}}, {{"readme.txt", kA}}, {}, {{"readme.txt", kA}}, false},
      {"all equal", {{"readme.txt", kA}, {"app.exe", kAbc}}, {{"readme.txt", kA}, {"app.exe", kAbc}}, {}, nullptr, false},
      {"empty lists", json::object(), json::object(), {}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A comparison without differences leaves earlier reports in place, so the reports of the
    // previous case have to go first.
    fs::remove_all(dir_.path() / "temp");
    // The directory must exist before Check, or the checking marker cannot be written and its
    // message would break the expected silence.
    fs::create_directories(MarkerDir());
    // The additional "version" member shows that only "files" of the shipped manifest counts.
    Ship(json{{"files", c.shipped}, {"version", 3}}.dump());
    test::DebugOutputCapture capture;
    Check(c.current, c.extensions);
    EXPECT_EQ(capture.Finish(), std::vector<std::string>{});
    std::set<std::string> expected_entries;
    std::vector<std::string> expected_uploads;
    // A null |differences| means that no report is expected, so the directory must stay empty and
    // nothing may be uploaded.
    if (!c.differences.is_null()) {
      EXPECT_EQ(Missing(), Report(c.differences));
      expected_entries.insert("app.exe.missing");
      expected_uploads.push_back(MissingPath());
    }
    EXPECT_EQ(uploaded_, expected_uploads) << "only the missing report is uploaded";
    if (c.critical) {
      EXPECT_EQ(Critical(), Report(c.differences));
      expected_entries.insert("app.exe.flag");
    }
    // No checking marker and no temporary file left behind.
    EXPECT_EQ(MarkerDirEntries(), expected_entries);
  }
}

TEST_F(IntegrityCheck, NoShippedManifestCreatesNothing) {
  Check({{"a.dll", kMd5A}});
  // Not even the parent of the marker directory appears, so the search for md5.json comes before
  // anything is written.
  EXPECT_FALSE(fs::exists(dir_.path() / "temp"));
}

TEST_F(IntegrityCheck, UnusableShippedManifestLeavesNoMarker) {
  // In turn: text cut off in the middle, "files" as an array, an array at the top, no "files" at
  // all, and text after the closing brace.
  for (const char* shipped : {"{\"files\":{\"a.dll\":", R"({"files":["a.dll"]})", R"(["a.dll"])",
                              R"({"other":{}})", R"({"files":{"a.dll":"x"}} trailing)"}) {
    SCOPED_TRACE(shipped);
    fs::create_directories(MarkerDir());
    Ship(shipped);
    Check({{"a.dll", kMd5A}});
    // The marker directory existed, so the checking marker could be written; an empty directory
    // shows that it is removed on this early way out too.
    EXPECT_EQ(MarkerDirEntries(), std::set<std::string>{});
  }
}

TEST_F(IntegrityCheck, LenientShippedManifest) {
  fs::create_directories(MarkerDir());
  // Both comments and the \x41 escape are outside standard JSON and need the lenient reading. The
  // shipped value is no digest, so a.dll must be reported with its current one, which proves that
  // the text was parsed.
  Ship("// shipped\n{\"files\":{\"a.dll\":\"\\x41\"} /* end */}");
  Check({{"a.dll", kMd5A}});
  EXPECT_EQ(Missing(), Report({{"a.dll", kMd5A}}));
}

TEST_F(IntegrityCheck, EarlierReportsStayWithoutNewDifferences) {
  fs::create_directories(MarkerDir());
  // Neither text is JSON, so any rewriting of these files would be noticed.
  test::WriteFileOrFail(MarkerDir() / "app.exe.missing", "earlier missing");
  test::WriteFileOrFail(MarkerDir() / "app.exe.flag", "earlier flag");
  Ship(json{{"files", {{"readme.txt", kMd5A}}}}.dump());
  // Equal digests give no difference, and then the reports are neither rewritten nor deleted.
  Check({{"readme.txt", kMd5A}});
  EXPECT_EQ(Missing(), "earlier missing");
  EXPECT_EQ(Critical(), "earlier flag");
  // A non-critical difference rewrites only the missing report.
  Check({{"readme.txt", kMd5Abc}});
  EXPECT_EQ(Missing(), Report({{"readme.txt", kMd5Abc}}));
  // "readme.txt" contains none of the default extensions, so the critical report is not touched.
  EXPECT_EQ(Critical(), "earlier flag");
}

TEST_F(IntegrityCheck, MarkerDirectoryCreatedForTheReports) {
  // The checking marker cannot be written before the directory exists; the
  // comparison goes on and creates it for the reports.
  Ship(json{{"files", {{"a.dll", kMd5A}}}}.dump());
  test::DebugOutputCapture capture;
  Check({{"a.dll", kMd5Abc}});
  // The failed marker costs one message and does not end the comparison.
  EXPECT_EQ(capture.Finish(), std::vector<std::string>{"fail to create checking file flag"});
  EXPECT_EQ(Missing(), Report({{"a.dll", kMd5Abc}}));
  EXPECT_EQ(Critical(), Report({{"a.dll", kMd5Abc}}));
  EXPECT_EQ(MarkerDirEntries(), (std::set<std::string>{"app.exe.missing", "app.exe.flag"}));
}

TEST_F(IntegrityCheck, ReportThatCannotBeWritten) {
  // A file cannot be renamed over a directory, so the report fails at its last step.
  fs::create_directories(MarkerDir() / "app.exe.missing");  // a directory in the way
  Ship(json{{"files", {{"a.txt", kMd5A}}}}.dump());
  test::DebugOutputCapture capture;
  Check({{"a.txt", kMd5Abc}});
  const std::string path = test::PathToUtf8(MarkerDir() / "app.exe.missing");
  // "a.txt" is not critical, so no second report is tried and there is exactly one message.
  EXPECT_EQ(capture.Finish(), std::vector<std::string>{"fail to write file " + path});
  // The one entry left is the blocking directory itself; the temporary file of the failed write is
  // gone.
  EXPECT_EQ(MarkerDirEntries(), std::set<std::string>{"app.exe.missing"});
  EXPECT_EQ(uploaded_, std::vector<std::string>{}) << "a report not written is not uploaded";
}

TEST(WriteReportFile, ReplacesTheFileWhole) {
  test::ScopedTempDir dir;
  // The earlier content is longer than the new text, so overwriting it in place without cutting it
  // would leave a tail of "x".
  test::WriteFileOrFail(dir.path() / "r.missing", std::string(1000, 'x'));
  EXPECT_TRUE(WriteReportFile(json{{"root", "r"}, {"files", {{"b", ""}, {"a", "1"}}}}, dir.Child("r.missing")));
  // The members were given as "root", "files", "b", "a" and come out sorted by key.
  EXPECT_EQ(test::ReadFileOrEmpty(dir.path() / "r.missing"), R"({"files":{"a":"1","b":""},"root":"r"})");
}

}  // namespace
}  // namespace zq
