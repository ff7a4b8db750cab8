// Windows-only checks of process inspection, memory figures, file helpers
// and the minidump writer against real Win32 objects: a running child
// process, files and locks.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/directories.h"
#include "platform/file_io.h"
#include "platform/path_names.h"
#include "platform/process.h"
#include "platform/system_memory.h"
#include "platform/win/wide_string_win.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/sleeping_child_win.h"

namespace zq {
namespace {

using platform::Utf8ToWide;
using platform::WideToUtf8;

using test::ScopedHandle;
using test::SleepingChild;

std::string TestProgramPath() { return platform::GetExecutablePath().value_or(""); }

std::uint64_t FileTimeNow() { return test::FileTimeNow(); }

// FILETIME values count units of 100 ns, so 10,000,000 of them make one second. The tests below
// use it as slack at both ends of a time window.
constexpr std::uint64_t kOneSecondIn100ns = 10000000;

// One child shared by the tests of the suite.
class WindowsProcess : public testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite, so all tests see the same child
  // and must leave it running. The command line mixes a quoted argument with two non-ASCII
  // characters, so reading it back also covers quoting and the conversion from UTF-16 to UTF-8.
  static void SetUpTestSuite() {
    child_ = new SleepingChild(L"--type=renderer \"two words\" \u00FCber\u20AC");
  }
  static void TearDownTestSuite() {
    delete child_;
    child_ = nullptr;
  }
  // A fatal failure in SetUp skips the test body, so the tests can use child() without checking
  // that it started.
  void SetUp() override { ASSERT_TRUE(child_->ready()) << GetLastError(); }

  static const SleepingChild& child() { return *child_; }

 private:
  static SleepingChild* child_;
};

SleepingChild* WindowsProcess::child_ = nullptr;

// A process id that no running process has: a multiple of 4 beyond them all.
std::uint32_t UnusedProcessId() {
  // Stays 0 when the listing fails or is empty; the result is then (0 | 3) + 1 + 4096 = 4100.
  std::uint32_t highest = 0;
  // value_or on the temporary optional returns a vector by value, which the loop keeps alive.
  // Iterating over a reference into the temporary would dangle.
  for (const auto& entry : platform::ListProcesses().value_or(std::vector<platform::ProcessEntry>{}))
    highest = std::max(highest, entry.process_id);
  // Setting the two low bits and adding 1 gives the next multiple of 4 above the highest id: 1236
  // becomes 1239, then 1240. The further 4096 leaves a gap for processes that start after the
  // listing, giving 5336.
  return (highest | 3) + 1 + 4096;
}

// Wine's ntdll exports its version; Windows' does not.
bool RunningUnderWine() {
  // ntdll is loaded in every Windows process, so its module handle is there without loading it and
  // needs no release.
  return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
}


// ---------------------------------------------------------------------------
// Clock.

TEST(WindowsClock, AgreesWithSystemClocks) {
  const auto ticks = static_cast<std::uint32_t>(GetTickCount64());
  // Unsigned subtraction survives the wrap of the 32-bit counter: from 0xFFFFFFFF to 5 the
  // difference is 6. The reference must be read first, or a tick between the two reads would turn
  // the difference into a huge number.
  EXPECT_LE(platform::GetTickCount32() - ticks, 1000u);
  // Dividing units of 100 ns by 10 gives microseconds, and FILETIME already counts from 1601, so
  // no epoch offset is needed.
  const auto micros = static_cast<std::int64_t>(FileTimeNow() / 10);
  const std::int64_t now = platform::CurrentTimeMicrosSince1601();
  EXPECT_GE(now, micros - 1000000);
  EXPECT_LE(now, micros + 1000000);
}

// ---------------------------------------------------------------------------
// Process inspection.

TEST_F(WindowsProcess, QueriesIdentityOfChild) {
  EXPECT_EQ(platform::ProcessIdOfHandle(child().value()), child().id());
  // A null handle must give no id at all, which a caller can tell from an id of 0.
  EXPECT_EQ(platform::ProcessIdOfHandle(0), std::nullopt);
  EXPECT_EQ(platform::QueryExecutableFullPath(child().value()), TestProgramPath());
  EXPECT_EQ(platform::QueryExecutableBaseName(child().value()),
            platform::BaseName(TestProgramPath()));
  EXPECT_EQ(platform::QueryExecutableBaseName(0), "");
  const std::optional<std::uint64_t> created = platform::QueryProcessCreationTime(child().value());
  ASSERT_TRUE(created.has_value());
  EXPECT_GE(*created, child().started_after() - kOneSecondIn100ns);
  EXPECT_LE(*created, child().ready_before() + kOneSecondIn100ns);
}

TEST_F(WindowsProcess, ReadsCommandLineFromProcessParameters) {
  EXPECT_EQ(platform::ReadProcessCommandLine(child().value()), WideToUtf8(child().command_line()));
  // GetCurrentProcess returns a pseudo handle, so this covers both that kind of handle and a
  // process reading its own parameters.
  EXPECT_EQ(platform::ReadProcessCommandLine(reinterpret_cast<std::uintptr_t>(GetCurrentProcess())),
            WideToUtf8(GetCommandLineW()));
  // A handle that may query but not read memory.
  const ScopedHandle limited(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child().id()));
  // A null handle gives an empty command line too, so without this check the next expectation
  // could pass without testing the missing access right.
  ASSERT_TRUE(limited.valid());
  EXPECT_EQ(platform::ReadProcessCommandLine(limited.value()), "");
  EXPECT_EQ(platform::ReadProcessCommandLine(0), "");
}

TEST_F(WindowsProcess, ReadsExactlyTheReadableBytes) {
  // Two pages reserved in the child, the first committed and filled.
  const std::size_t page = 4096;
  // Both pages are reserved in one call so that no other allocation can land right behind the
  // first. A read across the boundary then meets a page without access.
  auto* base = static_cast<char*>(
      VirtualAllocEx(child().process(), nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  ASSERT_NE(VirtualAllocEx(child().process(), base, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::string pattern(page, '\0');
  // Since 7 is odd, the byte values repeat only every 256 bytes, so data read from a slightly
  // wrong offset shows. Offset 0 holds 1, while offset 4000, where the 96-byte case starts, holds
  // 28001 mod 256 = 97.
  for (std::size_t i = 0; i < page; ++i) pattern[i] = static_cast<char>(i * 7 + 1);
  ASSERT_TRUE(WriteProcessMemory(child().process(), base, pattern.data(), page, nullptr));
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  struct Case {
    std::uint64_t address;
    std::size_t size;
    bool readable;
    bool reserved;  // touches the reserved, uncommitted page
  };
  const Case cases[] = {
      {address, page, true, false},
      {address + page - 96, 96, true, false},
      {address + page - 96, 97, false, true},  // one byte into the reserved page
      {address + page, 16, false, true},
      {0, 16, false, false},
      {0x0000800000000000ull - 8, 16, false, false},  // runs past the user address space
  };
  // A read counts as all or nothing: 97 bytes from offset 4000 must fail although the first 96 are
  // readable.
  for (const Case& c : cases) {
    // Wine keeps reserved pages mapped without access, and its server reads
    // them as zeros for another process.
    if (c.reserved && RunningUnderWine()) continue;
    std::string buffer(c.size, '\0');
    EXPECT_EQ(platform::ReadProcessMemory(child().value(), c.address, buffer.data(), c.size),
              c.readable)
        << c.address - address << "+" << c.size;
    // The content is compared only after a successful read. For address 0 the subtraction would
    // wrap to a huge offset and substr would throw.
    if (c.readable) {
      EXPECT_EQ(buffer, pattern.substr(c.address - address, c.size));
    }
  }
  // MEM_RELEASE demands a size of 0 and the base of the reservation, and frees both pages. The
  // child outlives this test, so they would otherwise stay in it.
  VirtualFreeEx(child().process(), base, 0, MEM_RELEASE);
}

TEST_F(WindowsProcess, ListsAndOpensChild) {
  const auto processes = platform::ListProcesses();
  ASSERT_TRUE(processes.has_value());
  const auto entry = std::find_if(processes->begin(), processes->end(),
                                  [](const auto& e) { return e.process_id == child().id(); });
  ASSERT_NE(entry, processes->end());
  EXPECT_EQ(entry->executable_name, platform::BaseName(TestProgramPath()));

  platform::ScopedProcessHandle opened = platform::OpenProcessForQuery(child().id());
  ASSERT_TRUE(opened.valid());
  const platform::ScopedProcessHandle moved = std::move(opened);
  // The move must empty its source, so that only one object owns the handle and closes it.
  EXPECT_FALSE(opened.valid());
  // The handle must carry the right to read memory as well as to query; the limited handle in the
  // command line test gets an empty string here.
  EXPECT_EQ(platform::ReadProcessCommandLine(moved.get()), WideToUtf8(child().command_line()));
  EXPECT_FALSE(platform::OpenProcessForQuery(UnusedProcessId()).valid());
}

// ---------------------------------------------------------------------------
// Memory figures.

TEST_F(WindowsProcess, MemoryCountersOfRunningAndUnknownProcess) {
  const platform::ProcessMemoryCounters counters =
      platform::QueryProcessMemoryCounters(child().id());
  ASSERT_EQ(counters.status, platform::ProcessMemoryCounters::Status::kOk);
  EXPECT_GT(counters.virtual_size, 1u << 20);
  // Wine leaves both private figures 0.
  EXPECT_LE(counters.private_working_set, counters.virtual_size);
  EXPECT_LE(counters.private_bytes, counters.virtual_size);
  EXPECT_EQ(platform::QueryProcessMemoryCounters(UnusedProcessId()).status,
            platform::ProcessMemoryCounters::Status::kNotFound);
}

TEST(WindowsSystemMemory, PerformanceInfoMatchesMemoryStatus) {
  const std::optional<platform::PerformanceInfo> info = platform::QueryPerformanceInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->page_size, 4096u);
  EXPECT_GT(info->physical_available, 0u);
  EXPECT_LE(info->physical_available, info->physical_total);
  EXPECT_GT(info->commit_total, 0u);
  EXPECT_LE(info->commit_total, info->commit_limit);
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in before the call.
  status.dwLength = sizeof status;
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  // The physical figures are counts of pages: 4,194,304 pages of 4096 bytes are 16 GiB. The two
  // sources may differ by one percent either way.
  const std::uint64_t total = info->physical_total * info->page_size;
  EXPECT_LE(total, status.ullTotalPhys + status.ullTotalPhys / 100);
  EXPECT_GE(total, status.ullTotalPhys - status.ullTotalPhys / 100);
}

// ---------------------------------------------------------------------------
// Files.

TEST(WindowsFileIo, CreatedFileIsTruncatedAndNotShared) {
  const test::ScopedTempDir temp;
  const std::string path = temp.Child("out \xE2\x82\xAC.dmp");
  // The old text is longer than the new, so an open that did not truncate would leave "new
  // content, longer than the new" behind.
  test::WriteFileOrFail(test::Utf8ToPath(path), "old content, longer than the new");
  {
    platform::ScopedFile file = platform::CreateFileForWriting(path);
    ASSERT_TRUE(file.valid());
    // This open itself shares reading and writing, so it does not object to the writer; the
    // refusal comes from the writer's share mode.
    const ScopedHandle reader(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    ASSERT_TRUE(platform::WriteToFile(file.get(), "new", 3));
    // Closing explicitly lets the test check the result, and the file has to be closed before it
    // can be read back below.
    EXPECT_TRUE(file.Close());
  }
  EXPECT_EQ(platform::ReadWholeFile(path), "new");
  std::string error;
  // The parent directory is not created on the way, and the error text names the call that failed.
  EXPECT_FALSE(platform::CreateFileForWriting(temp.Child("missing\\x.dmp"), &error).valid());
  EXPECT_NE(error.find("CreateFileW"), std::string::npos) << error;
  EXPECT_TRUE(platform::DeleteFilePath(path));
  EXPECT_FALSE(platform::DeleteFilePath(path));
}

TEST(WindowsFileIo, CreatesDirectoriesWithParents) {
  const test::ScopedTempDir temp;
  const std::string nested = temp.Child("a\\b \xC3\xBC\\c");
  EXPECT_TRUE(platform::CreateDirectories(nested));
  EXPECT_TRUE(platform::CreateDirectories(nested)) << "an existing directory";
  EXPECT_EQ(GetFileAttributesW(Utf8ToWide(nested).c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  test::WriteFileOrFail(test::Utf8ToPath(temp.Child("file")), "x");
  // Success for an existing path holds only when that path is a directory.
  EXPECT_FALSE(platform::CreateDirectories(temp.Child("file"))) << "a file is in the way";
}

TEST(WindowsFileIo, FindsMatchingEntriesWithCreationTimes) {
  const test::ScopedTempDir temp;
  const std::uint64_t before = FileTimeNow();
  // Two names match, one of them only when case is ignored. The third lacks the "_full" part, and
  // the last has the pattern in the middle but ends in ".txt".
  for (const char* name : {"a_full.dmp", "B_FULL.DMP", "c.dmp", "d_full.dmp.txt"})
    test::WriteFileOrFail(test::Utf8ToPath(temp.Child(name)), "x");
  ASSERT_TRUE(CreateDirectoryW(Utf8ToWide(temp.Child("e_full.dmp")).c_str(), nullptr));
  // A directory given with or without its trailing backslash must find the same entries.
  for (const std::string& directory : {temp.Utf8(), temp.Utf8() + "\\"}) {
    std::vector<platform::FoundFile> found = platform::FindFiles(directory, "*_full.dmp");
    // The order of a directory listing depends on the file system, so the entries are sorted by
    // byte value, which puts "B" (0x42) before "a" (0x61).
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(found.size(), 3u) << directory;
    EXPECT_EQ(found[0].name, "B_FULL.DMP");
    EXPECT_EQ(found[1].name, "a_full.dmp");
    EXPECT_EQ(found[2].name, "e_full.dmp");
    for (const auto& entry : found) {
      EXPECT_GE(entry.creation_time, before - kOneSecondIn100ns) << entry.name;
      EXPECT_LE(entry.creation_time, FileTimeNow() + kOneSecondIn100ns) << entry.name;
    }
  }
  // Four files and one directory make five entries.
  EXPECT_EQ(platform::FindFiles(temp.Utf8(), "*").size(), 5u) << "no '.' nor '..'";
  EXPECT_TRUE(platform::FindFiles(temp.Child("missing"), "*").empty());
}

TEST(WindowsFileIo, AppendsToNewAndExistingFile) {
  const test::ScopedTempDir temp;
  const std::string path = temp.Child("log.txt");
  EXPECT_TRUE(platform::AppendToFile(path, "one\n"));
  EXPECT_TRUE(platform::AppendToFile(path, "two\n"));
  EXPECT_EQ(platform::ReadWholeFile(path), "one\ntwo\n");
  EXPECT_FALSE(platform::AppendToFile(temp.Child("missing\\log.txt"), "x"));
}

TEST(WindowsFileIo, ReplacesContentWithoutLeavingTemporary) {
  const test::ScopedTempDir temp;
  const std::string path = temp.Child("crash_log.txt");
  test::WriteFileOrFail(test::Utf8ToPath(path), "old and longer");
  EXPECT_TRUE(platform::ReplaceFileContent(path, "new"));
  EXPECT_EQ(platform::ReadWholeFile(path), "new");
  EXPECT_TRUE(platform::ReplaceFileContent(temp.Child("created.txt"), "fresh"));
  EXPECT_EQ(platform::ReadWholeFile(temp.Child("created.txt")), "fresh");
  // A directory cannot be replaced: the temporary file is removed again.
  ASSERT_TRUE(CreateDirectoryW(Utf8ToWide(temp.Child("dir")).c_str(), nullptr));
  EXPECT_FALSE(platform::ReplaceFileContent(temp.Child("dir"), "lost"));
  // The three entries are the two files and the directory; a temporary left by any of the three
  // calls would make it four.
  EXPECT_EQ(platform::FindFiles(temp.Utf8(), "*").size(), 3u);
}

TEST(WindowsFileIo, SecondLockWaitsForFirst) {
  const test::ScopedTempDir temp;
  const std::string path = temp.Child("crash_log.lock");
  {
    const platform::ScopedFileLock first(path, 0);
    ASSERT_TRUE(first.locked());
    const auto start = std::chrono::steady_clock::now();
    // The lock excludes a second holder even within the same process and thread, so no helper
    // process is needed.
    const platform::ScopedFileLock second(path, 200);
    EXPECT_FALSE(second.locked());
    // Shows that the second lock kept trying instead of failing at once. The bound is 50 ms below
    // the requested 200 to allow for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  }
  // With a wait of 0 this succeeds only if the lock is already free when the scope above ends.
  EXPECT_TRUE(platform::ScopedFileLock(path, 0).locked()) << "released with the first";
  // A lock file that cannot be created leaves the object unlocked, whatever wait was allowed.
  EXPECT_FALSE(platform::ScopedFileLock(temp.Child("missing\\x.lock"), 1000).locked());
}

}  // namespace
}  // namespace zq
