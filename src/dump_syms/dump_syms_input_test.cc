// zq_dump_syms on inputs it must refuse or survive: truncated and damaged
// ELF, PE and PDB files, files of other kinds, bad command lines, and an
// output file that exists already.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>

#include "test_support/scoped_temp_dir.h"
#include "test_support/symbol_file_fixture.h"

namespace zq::test {
namespace {

// A run that ended by itself, with exit code 0, or 1 and an error line.
void ExpectHandled(const ChildProcessResult& result, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.term_signal, 0) << result.standard_error.substr(0, 2000);
  // Exit code 2, which the CommandLine test expects for bad usage, fails here too: a damaged file
  // is no usage error.
  EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.exit_code;
  if (result.exit_code == 1) {
    EXPECT_NE(result.standard_error.find("zq_dump_syms: error: "), std::string::npos) << result.standard_error;
  }
}

// Copies of |bytes| cut at lengths across the file and with bytes
// overwritten at places chosen by a fixed seed.
std::vector<std::pair<std::string, std::string>> Damaged(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> copies;
  const std::size_t size = bytes.size();
  // A length that is not below the size is dropped, so no cut equals the whole file. For 1000
  // bytes, 4096 is skipped and the fractions give 125, 250, 500, 750 and 999, which makes ten
  // cuts.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{64}, std::size_t{512},
                             std::size_t{4096}, size / 8, size / 4, size / 2, size * 3 / 4, size - 1}) {
    if (length < size) copies.emplace_back("cut at " + std::to_string(length), bytes.substr(0, length));
  }
  // The standard fixes this generator's sequence for a given seed, so a failing copy can be made
  // again from its number.
  std::mt19937 random(20240601);
  for (int copy = 0; copy < 8; ++copy) {
    std::string damaged = bytes;
    // Early copies hit the headers, later ones anywhere.
    const std::size_t reach = copy < 4 ? std::min<std::size_t>(size, 1024) : size;
    // Since C++17 the right side of an assignment is evaluated first, so the value is drawn before
    // the place and the sequence stays fixed. Places may repeat, so a copy has at most eight
    // changed bytes.
    for (int i = 0; i < 8; ++i) damaged[random() % reach] = static_cast<char>(random());
    copies.emplace_back("damaged " + std::to_string(copy), damaged);
  }
  return copies;
}

// Four subjects with at most 19 copies each (11 cuts and 8 overwritten ones) go through the tool.
// What it prints for a readable rest is not checked, only how it ends.
TEST(DumpSymsInput, DamagedFilesGiveAMessageOrWhatCanBeRead) {
  ScopedTempDir root;
  const BuiltFixture elf = BuildFixture(root.path() / "elf", FixtureKind::kElf);
  const BuiltFixture pe = BuildFixture(root.path() / "pe", FixtureKind::kPeWithPdb);
  const BuiltFixture mingw = BuildFixture(root.path() / "mingw", FixtureKind::kMingwPe);
  ASSERT_FALSE(elf.binary.empty() || pe.binary.empty() || mingw.binary.empty());
  struct Subject {
    fs::path damaged;  // the file that gets damaged
    std::vector<std::string> arguments;
  };
  // The damaged copy has one fixed path here, so the argument lists below can be built before any
  // copy exists.
  const fs::path work = root.path() / "work";
  // The PE image and its PDB are damaged in turn while the other stays whole. The PDB is named by
  // hand because none lies beside the copy in |work|.
  const Subject subjects[] = {
      {elf.binary, {(work / "subject").string()}},
      {pe.binary, {(work / "subject").string(), pe.pdb.string()}},
      {pe.pdb, {pe.binary.string(), (work / "subject").string()}},
      {mingw.binary, {(work / "subject").string()}},
  };
  for (const Subject& subject : subjects) {
    for (const auto& [name, bytes] : Damaged(ReadFileOrEmpty(subject.damaged))) {
      fs::remove_all(work);
      WriteFileOrFail(work / "subject", bytes);
      ExpectHandled(RunDumpSyms(subject.arguments), subject.damaged.filename().string() + " " + name);
    }
  }
}

TEST(DumpSymsInput, FilesItCannotReadAreNamedWithTheReason) {
  ScopedTempDir root;
  const BuiltFixture pe = BuildFixture(root.path(), FixtureKind::kPeWithPdb);
  ASSERT_FALSE(pe.binary.empty());
  WriteFileOrFail(root.path() / "notes.txt", "not an object file\n");
  std::string arm = ReadFileOrEmpty(ProgramPath("zq_dump_syms"));
  ASSERT_GT(arm.size(), 20u);
  arm[18] = static_cast<char>(0xb7);  // e_machine: EM_AARCH64
  // The field is two bytes, low byte first, so both are set: 0xb7 and 0 make 183.
  arm[19] = 0;
  WriteFileOrFail(root.path() / "arm64", arm);
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{(root.path() / "missing").string()}, "No such file"},
      {{(root.path() / "notes.txt").string()}, "not a readable ELF or PE file"},
      {{pe.pdb.string()}, "a PDB; give the PE image it belongs to first"},
      {{(root.path() / "arm64").string()}, "not an x86-64 ELF file"},
      {{pe.binary.string(), (root.path() / "notes.txt").string()}, "not a readable PDB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const auto result = RunDumpSyms(c.arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_error.find(c.message), std::string::npos) << result.standard_error;
    EXPECT_EQ(result.standard_output, "");
  }
}

// Usage errors give 2, apart from the 1 of a file that cannot be read. The names a, b and c need
// not exist, since their count alone is refused.
TEST(DumpSymsInput, CommandLine) {
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* text;  // in the output, or in the errors
  } cases[] = {
      {{}, 2, "give one binary"},
      {{"a", "b", "c"}, 2, "give one binary"},
      {{"--frobnicate", "a"}, 2, "unknown option --frobnicate"},
      {{"-o"}, 2, "-o needs a file"},
      {{"--help"}, 0, "usage: zq_dump_syms"},
      {{"--version"}, 0, "zq_dump_syms " ZQ_VERSION},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, and the first case has no arguments.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
    const auto result = RunDumpSyms(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_NE((result.standard_output + result.standard_error).find(c.text), std::string::npos)
        << result.standard_output << result.standard_error;
  }
}

TEST(DumpSymsInput, OutputFileIsCreatedNewAndPrivate) {
  ScopedTempDir root;
  const std::string demo = ProgramPath("zq_crash_demo");
  const fs::path output = root.path() / "demo.sym";
  const auto written = RunDumpSyms({"-o", output.string(), demo});
  ASSERT_EQ(written.exit_code, 0) << written.standard_error;
  EXPECT_EQ(written.standard_output, "");
  EXPECT_EQ(ReadFileOrEmpty(output), RunDumpSyms({demo}).standard_output);
  // The keyword struct is needed, because the function stat hides the type of the same name.
  struct stat status {};
  ASSERT_EQ(stat(output.c_str(), &status), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // An existing file, or a link, is never written through.
  const auto again = RunDumpSyms({"-o", output.string(), demo});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.standard_error.find("cannot create"), std::string::npos) << again.standard_error;
  // The link dangles: an open that followed it would create |target|, and the check for that file
  // below would find it.
  fs::create_symlink(root.path() / "target", root.path() / "link.sym");
  EXPECT_EQ(RunDumpSyms({"-o", (root.path() / "link.sym").string(), demo}).exit_code, 1);
  EXPECT_FALSE(fs::exists(root.path() / "target"));
  // A full disk: the partial file is removed and the run fails.
  if (fs::exists("/dev/full")) {
    const auto full = RunDumpSyms({"-o", "/dev/full", demo});
    EXPECT_EQ(full.exit_code, 1);
  }
}

}  // namespace
}  // namespace zq::test
