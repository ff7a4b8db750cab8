// The dump directory's bound over 300 real dumps of mixed states and ages.
#include "crashreport/dump_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "dump_comment/attachment_folder.h"
#include "dump_comment/minidump_comment.h"
#include "platform/clock.h"
#include "test_support/minidump_builder.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

constexpr int kDumps = 300;
constexpr std::size_t kKiB = 1024;

std::string DumpName(int i) { return "App_" + std::to_string(i) + ".dmp"; }

// Dump i is i hours and a half old and uploaded unless i is a multiple of
// 3; each is 16 KiB with a 1 KiB manifest; the oldest (299) also has a
// 16 KiB full dump, and a 4 KiB file of another kind lies beside them:
// 5 MiB in all.
void FillDumpDirectory(const fs::path& directory) {
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < kDumps; ++i) {
    const std::string comment = BuildMinidumpComment({{"prod", "App"}, {"ver", "1"}}, i % 3 != 0);
    const std::size_t bare = test::BuildCommentedMinidump(comment, 0).size();
    const fs::path dump = directory / DumpName(i);
    test::WriteFileOrFail(dump, test::BuildCommentedMinidump(comment, 16 * kKiB - bare));
    test::WriteFileOrFail(directory / (DumpName(i) + ".json"), std::string(kKiB, '{'));
    fs::last_write_time(dump, now - std::chrono::minutes(60 * i + 30));
  }
  test::WriteFileOrFail(directory / "App_299_full.dmp", std::string(16 * kKiB, 'F'));
  test::WriteFileOrFail(directory / "App.missing", std::string(4 * kKiB, 'm'));
}

std::set<std::string> FileNames(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(DumpStorage, ReadsStatesAndSizes) {
  test::ScopedTempDir dir;
  FillDumpDirectory(dir.path());
  const auto content = ReadDumpDirectory(dir.Utf8());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->total_bytes, 5 * kKiB * kKiB);
  ASSERT_EQ(content->dumps.size(), std::size_t{kDumps});
  for (int rank = 0; rank < kDumps; ++rank) {
    const StoredDump& dump = content->dumps[rank];
    const int i = kDumps - 1 - rank;  // oldest first
    EXPECT_EQ(dump.name, DumpName(i));
    EXPECT_EQ(dump.uploaded, i % 3 != 0) << dump.name;
    EXPECT_EQ(dump.bytes, (i == 299 ? 33 : 17) * kKiB) << dump.name;
  }
  EXPECT_FALSE(ReadDumpDirectory(dir.Child("absent")).has_value());
}

TEST(DumpStorage, RemovesExpiredThenUploadedThenPendingOldestFirst) {
  // Removal counts worked out by hand from the sizes above: a dump and its
  // manifest are 17 KiB, the oldest with its full dump 33 KiB.
  struct Case {
    const char* name;
    int max_mib;
    int max_days;
    int kept;  // the run's own dump, -1: none
    std::size_t expired, uploaded, pending;
  } cases[] = {
      {"no bounds", 0, 0, -1, 0, 0, 0},
      {"uploaded past 5 days (120 h)", 0, 5, -1, 120, 0, 0},
      {"4 MiB: the 60 oldest uploaded", 4, 0, -1, 0, 60, 0},
      {"2 MiB: 180 uploaded", 2, 0, -1, 0, 180, 0},
      {"1 MiB: every uploaded, then 40 pending to exactly 1 MiB", 1, 0, -1, 0, 200, 40},
      {"the run's own pending dump, the oldest, stays", 1, 0, 297, 0, 200, 40},
      {"the run's own uploaded dump stays past its age", 1, 5, 299, 119, 80, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    FillDumpDirectory(dir.path());
    CrashReporterConfig config;
    config.max_dump_dir_mib = c.max_mib;
    config.max_dump_age_days = c.max_days;
    const std::string kept = c.kept < 0 ? "" : dir.Child(DumpName(c.kept));
    const PrunedDumps pruned = PruneDumpDirectory(dir.Utf8(), DumpStorageLimitsOf(config), kept,
                                                  platform::CurrentTimeMicrosSince1601());
    EXPECT_EQ(pruned.expired, c.expired);
    EXPECT_EQ(pruned.uploaded, c.uploaded);
    EXPECT_EQ(pruned.pending, c.pending);

    // Expected: each state's oldest dumps, not the kept one, in the counts above.
    std::set<std::string> expected = {"App.missing"};
    std::size_t uploaded_to_go = c.expired + c.uploaded, pending_to_go = c.pending;
    for (int i = kDumps - 1; i >= 0; --i) {
      std::size_t& to_go = i % 3 != 0 ? uploaded_to_go : pending_to_go;
      if (i != c.kept && to_go > 0) {
        --to_go;
        continue;
      }
      expected.insert({DumpName(i), DumpName(i) + ".json"});
      if (i == 299) expected.insert("App_299_full.dmp");
    }
    EXPECT_EQ(FileNames(dir.path()), expected);
    if (c.max_mib != 0) {
      EXPECT_LE(pruned.bytes_left, std::uint64_t(c.max_mib) * kKiB * kKiB);
    }
  }
}

TEST(DumpStorage, RemovesADumpsAttachmentsWithItFollowingNoLink) {
  // Dumps 0 and 1 are uploaded two days ago and go past a day's bound; dump
  // 2 is new and stays. Dump 0's folder holds a file and a link to a file
  // outside; dump 1's folder is itself a link to a folder outside. What the
  // links name stays.
  test::ScopedTempDir dir;
  const fs::path dumps = dir.path() / "dumps";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(dumps);
  fs::create_directories(outside);
  test::WriteFileOrFail(outside / "keep.txt", "keep");
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    const fs::path dump = dumps / DumpName(i);
    test::WriteFileOrFail(dump, test::BuildCommentedMinidump(BuildMinidumpComment({{"prod", "App"}}, true), 0));
    fs::last_write_time(dump, now - std::chrono::hours(i == 2 ? 1 : 48));
  }
  const fs::path folder0 = AttachmentFolder((dumps / DumpName(0)).string());
  const fs::path folder2 = AttachmentFolder((dumps / DumpName(2)).string());
  fs::create_directories(folder0);
  fs::create_directories(folder2);
  test::WriteFileOrFail(folder0 / "1_app.log", "log");
  test::WriteFileOrFail(folder2 / "1_app.log", "log");
  // Links need a privilege on Windows: where none can be made, the folders
  // are plain ones.
  std::error_code no_file_link, no_folder_link;
  fs::create_symlink(outside / "keep.txt", folder0 / "2_link", no_file_link);
  const fs::path folder1 = AttachmentFolder((dumps / DumpName(1)).string());
  fs::create_directory_symlink(outside, folder1, no_folder_link);
  if (no_folder_link) fs::create_directories(folder1);

  CrashReporterConfig config;
  config.max_dump_age_days = 1;
  const PrunedDumps pruned =
      PruneDumpDirectory(dumps.string(), DumpStorageLimitsOf(config), "", platform::CurrentTimeMicrosSince1601());
  EXPECT_EQ(pruned.expired, 2u);
  EXPECT_EQ(FileNames(dumps), (std::set<std::string>{DumpName(2), folder2.filename().string()}));
  EXPECT_TRUE(fs::exists(folder2 / "1_app.log"));
  EXPECT_EQ(FileNames(outside), std::set<std::string>{"keep.txt"});
  std::ifstream kept(outside / "keep.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "keep");
}

}  // namespace
}  // namespace zq
