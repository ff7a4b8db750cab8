// zq_dump_syms on ELF files, checked by what reads its symbol files: Breakpad's
// minidump_stackwalk walking real dumps (a crash of the demo, captured by the
// reporter; a process dumped while it waits inside an inlined function), and
// the records read back.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "minidump_writer/minidump_writer.h"
#include "test_support/reporter_sandbox_linux.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/symbol_file_fixture.h"

namespace zq::test {
namespace {

// The section of minidump_stackwalk's output about thread |title|
// ("Thread 0", or "(crashed)" for the crashed thread).
std::string ThreadSection(const std::string& walk, const std::string& title) {
  const std::size_t start = walk.find(title);
  if (start == std::string::npos) return std::string();
  return walk.substr(start, walk.find("\nThread ", start + 1) - start);
}

// The frame line numbered |index| of |section| and the "Found by" line after
// it, or empty.
std::string Frame(const std::string& section, int index) {
  const std::regex frame("\n ?" + std::to_string(index) + "  [^\n]*\n(?:[^\n]*\n)*?    Found by: [^\n]*");
  std::smatch match;
  return std::regex_search(section, match, frame) ? match.str() : std::string();
}

TEST(DumpSymsElf, DemoCrashIsNamedWithFileAndLineAndUnwoundByCfi) {
  ScopedTempDir root;
  const std::string demo = ProgramPath("zq_crash_demo");
  const auto dumped = RunDumpSyms({demo});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.standard_error;
  const fs::path store = root.path() / "symbols";
  StoreSymbolFile(store, dumped.standard_output);
  // Breakpad's own dump_syms files the demo under the same MODULE line.
  const std::string breakpad = MinidumpToolPath("dump_syms");
  if (fs::exists(breakpad)) {
    ChildProcessOptions options;
    options.program = breakpad;
    options.arguments = {breakpad, "-i", demo};
    const auto header = RunChildProcess(options);
    EXPECT_EQ(header.standard_output.substr(0, header.standard_output.find('\n')),
              dumped.standard_output.substr(0, dumped.standard_output.find('\n')));
  }
  std::ifstream source(ZQ_SOURCE_DIR "/src/demo/zq_crash_demo.cc");
  std::stringstream text;
  text << source.rdbuf();
  const std::string demo_source = text.str();
  const std::size_t statement = demo_source.find("*reinterpret_cast<volatile int*>(address) = 1;");
  ASSERT_NE(statement, std::string::npos);
  const int line = 1 + static_cast<int>(std::count(demo_source.begin(), demo_source.begin() + statement, '\n'));

  const fs::path dump = CaptureDemoCrash(root.path(), "segv", {"--type=renderer"});
  ASSERT_FALSE(dump.empty());
  const std::string crashed = ThreadSection(Stackwalk(dump, store), "(crashed)");
  EXPECT_TRUE(std::regex_search(Frame(crashed, 0),
                                std::regex("zq_crash_demo!(?:[^\n\\[]*::)?CrashWithNullWrite(?:\\(\\))? "
                                           "\\[zq_crash_demo\\.cc : " + std::to_string(line) + " \\+ 0x[0-9a-f]+\\]")))
      << crashed.substr(0, 3000);
  // Its caller is found by the call frame information, not by scanning.
  EXPECT_NE(Frame(crashed, 1).find("zq_crash_demo!"), std::string::npos) << crashed.substr(0, 3000);
  EXPECT_NE(Frame(crashed, 1).find("Found by: call frame info"), std::string::npos) << crashed.substr(0, 3000);
}

// A child running the fixture with --wait: it has printed "waiting" and spins
// in the inlined loop.
class WaitingFixture final {
 public:
  explicit WaitingFixture(const fs::path& binary) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      execl(binary.c_str(), binary.c_str(), "--wait", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[1]);
    char text[16] = {};
    ssize_t got = 0;
    while (got < 8) {
      const ssize_t n = read(pipe_fds[0], text + got, sizeof text - 1 - static_cast<std::size_t>(got));
      if (n <= 0) break;
      got += n;
    }
    close(pipe_fds[0]);
    if (std::string(text).rfind("waiting", 0) != 0) return;
    // The loop has run once it has used CPU time of its own: printing took
    // far less than these three clock ticks.
    for (int tries = 0; tries < 10000 && UserTicks() < 3; ++tries) usleep(1000);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~WaitingFixture() {
    if (pidfd_ >= 0) close(pidfd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  WaitingFixture(const WaitingFixture&) = delete;
  WaitingFixture& operator=(const WaitingFixture&) = delete;

  // Writes its dump to |path|; false on failure.
  bool Dump(const fs::path& path) const {
    if (pidfd_ < 0) return false;
    minidump_writer::MinidumpRequest request;
    request.process_id = static_cast<std::uint32_t>(pid_);
    request.thread_id = static_cast<std::uint32_t>(pid_);
    request.process_handle = static_cast<NativeHandleValue>(pidfd_);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::uint32_t error = 0;
    const bool written = fd >= 0 && minidump_writer::WriteMinidumpToFile(fd, request, &error);
    if (fd >= 0) close(fd);
    return written;
  }

 private:
  long UserTicks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14 && fields >> field;) ++i;  // fields 3 to 13
    long ticks = 0;
    fields >> ticks;  // field 14: utime
    return ticks;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
};

TEST(DumpSymsElf, InlinedFunctionIsAFrameOfItsOwnWithTheCallersLine) {
  ScopedTempDir root;
  const BuiltFixture fixture = BuildFixture(root.path(), FixtureKind::kElf);
  ASSERT_FALSE(fixture.binary.empty());
  const auto dumped = RunDumpSyms({fixture.binary.string()});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.standard_error;
  const fs::path store = root.path() / "symbols";
  StoreSymbolFile(store, dumped.standard_output);

  const fs::path dump = root.path() / "waiting.dmp";
  {
    WaitingFixture waiting(fixture.binary);
    ASSERT_TRUE(waiting.Dump(dump));
  }
  const std::string thread = ThreadSection(Stackwalk(dump, store), "Thread 0");
  // The inlined function is a frame of its own; the function it was inlined
  // into stands on the line of the call; the caller is found by CFI.
  const std::string expected[][2] = {
      {"fixture!fixture::Spin() [fixture.cc : " + std::to_string(FixtureLine("the waiting loop")), "inline record"},
      {"fixture!fixture::Wait() [fixture.cc : " + std::to_string(FixtureLine("call of Spin")),
       "given as instruction pointer in context"},
      {"fixture!main [fixture.cc : " + std::to_string(FixtureLine("call of Wait")), "call frame info"},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string frame = Frame(thread, i);
    EXPECT_NE(frame.find(expected[i][0]), std::string::npos) << thread.substr(0, 3000);
    EXPECT_NE(frame.find("Found by: " + expected[i][1]), std::string::npos) << thread.substr(0, 3000);
  }
}

TEST(DumpSymsElf, SeparateDebugFileIsFoundByDebugLinkOrBuildIdAndMustMatch) {
  ScopedTempDir root;
  const BuiltFixture fixture = BuildFixture(root.path(), FixtureKind::kElf);
  ASSERT_FALSE(fixture.binary.empty());
  const auto whole = RunDumpSyms({fixture.binary.string()});
  ASSERT_EQ(whole.exit_code, 0) << whole.standard_error;
  const fs::path debug = root.path() / "fixture.debug";
  auto objcopy = [](std::vector<std::string> arguments) {
    ChildProcessOptions options;
    options.program = "/usr/bin/objcopy";
    options.arguments = {options.program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return RunChildProcess(options).exit_code;
  };
  ASSERT_EQ(objcopy({"--only-keep-debug", fixture.binary.string(), debug.string()}), 0);
  ASSERT_EQ(objcopy({"--strip-debug", "--add-gnu-debuglink=" + debug.string(), fixture.binary.string()}), 0);
  const fs::path empty = root.path() / "no_debug_files";
  fs::create_directories(empty);

  // Beside the binary, by its .gnu_debuglink: the same records as before.
  const auto linked = RunDumpSyms({"--debug-dir", empty.string(), fixture.binary.string()});
  EXPECT_EQ(linked.exit_code, 0);
  EXPECT_EQ(linked.standard_output, whole.standard_output);
  EXPECT_EQ(linked.standard_error.find("no debug information"), std::string::npos) << linked.standard_error;

  // Under a debug folder, by build id.
  const ParsedSymbols parsed = ParseSymbolFile(whole.standard_output);
  const std::string build_id = parsed.info.substr(parsed.info.rfind(' ') + 1);
  std::string lower = build_id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const fs::path by_id = root.path() / "debug" / ".build-id" / lower.substr(0, 2) / (lower.substr(2) + ".debug");
  fs::create_directories(by_id.parent_path());
  fs::rename(debug, by_id);
  const auto found = RunDumpSyms({"--debug-dir", (root.path() / "debug").string(), fixture.binary.string()});
  EXPECT_EQ(found.exit_code, 0);
  EXPECT_EQ(found.standard_output, whole.standard_output);

  // The debug file alone, named for the binary: the same functions.
  const auto alone = RunDumpSyms({"-n", "fixture", "--no-cfi", by_id.string()});
  EXPECT_EQ(alone.exit_code, 0) << alone.standard_error;
  EXPECT_EQ(ParseSymbolFile(alone.standard_output).module, parsed.module);
  EXPECT_EQ(ParseSymbolFile(alone.standard_output).functions.size(), parsed.functions.size());

  // Nothing found: PUBLIC and CFI records, and a warning that says why.
  fs::rename(by_id, root.path() / "elsewhere.debug");
  const auto stripped = RunDumpSyms({"--debug-dir", empty.string(), fixture.binary.string()});
  EXPECT_EQ(stripped.exit_code, 0);
  EXPECT_NE(stripped.standard_error.find("no debug information"), std::string::npos) << stripped.standard_error;
  const ParsedSymbols without = ParseSymbolFile(stripped.standard_output);
  EXPECT_EQ(without.module, parsed.module);
  const ParsedFunction* compute = parsed.Function("fixture::Compute");
  ASSERT_NE(compute, nullptr);
  EXPECT_TRUE(without.HasCfiAt(compute->address));
  EXPECT_TRUE(without.publics.count(compute->address)) << stripped.standard_output.substr(0, 2000);

  // The debug file of another program is refused.
  const auto refused = RunDumpSyms({fixture.binary.string(), ProgramPath("zq_crash_demo")});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.standard_error.find("is not the binary's"), std::string::npos) << refused.standard_error;
}

TEST(DumpSymsElf, OutputIsTheSameOnEveryRunAndNamesTheFileALinkPointsTo) {
  ScopedTempDir root;
  const BuiltFixture fixture = BuildFixture(root.path(), FixtureKind::kElf);
  ASSERT_FALSE(fixture.binary.empty());
  const auto first = RunDumpSyms({fixture.binary.string()});
  const auto second = RunDumpSyms({fixture.binary.string()});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.standard_output, second.standard_output);
  EXPECT_TRUE(ParseSymbolFile(first.standard_output).problems.empty());
  // A dump names the file the process mapped ("libstdc++.so.6.0.30"), not
  // the link it was loaded by ("libstdc++.so.6"); -n names it by hand.
  fs::create_symlink(fixture.binary, root.path() / "libfixture.so.1");
  const auto linked = RunDumpSyms({(root.path() / "libfixture.so.1").string()});
  EXPECT_EQ(linked.standard_output, first.standard_output);
  const std::string module = ParseSymbolFile(first.standard_output).module;
  const auto named = RunDumpSyms({"-n", "renamed", "-i", fixture.binary.string()});
  EXPECT_TRUE(named.standard_output.starts_with(module.substr(0, module.rfind(' ')) + " renamed\n"))
      << named.standard_output;
}

}  // namespace
}  // namespace zq::test
