// Digests checked against the md5sum program, and directory entries that
// cannot be read as files (the tests run as root, so permissions do not
// make a file unreadable).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "manifest/install_manifest.h"
#include "test_support/md5sum_linux.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Md5sumOf;

TEST(ComputeFileMd5, LargeFileAgreesWithMd5sum) {
  test::ScopedTempDir dir;
  // Random bytes across many read pieces, with a tail that fills none.
  std::string content(5 * 65536 + 12345, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  test::WriteFileOrFail(dir.path() / "big.bin", content);
  const std::string expected = Md5sumOf(dir.Child("big.bin"));
  ASSERT_EQ(expected.size(), 32u) << expected;
  EXPECT_EQ(ComputeFileMd5(dir.Child("big.bin")), expected);
}

TEST(BuildFileDigestList, EntriesThatAreNotReadableFiles) {
  test::ScopedTempDir dir;
  const fs::path root = dir.path() / "install";
  test::WriteFileOrFail(root / "real.txt", "a");
  test::WriteFileOrFail(dir.path() / "outside" / "o.txt", "abc");
  // Opening a FIFO without a writer would block: it is listed, not read.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  // A regular file whose first read fails (nothing is mapped at address 0).
  fs::create_symlink("/proc/self/mem", root / "mem.bin");
  fs::create_symlink(root / "gone.txt", root / "dangling.txt");
  fs::create_symlink(dir.path() / "outside" / "o.txt", root / "link.txt");
  // Links to directories are neither entered nor listed.
  fs::create_symlink(dir.path() / "outside", root / "outside_link");
  fs::create_symlink(root, root / "loop");
  const json expected = {{"real.txt", "0cc175b9c0f1b6a831c399e269772661"},
                         {"pipe", ""},
                         {"mem.bin", ""},
                         {"dangling.txt", ""},
                         {"link.txt", "900150983cd24fb0d6963f7d28e17f72"}};
  EXPECT_EQ(BuildFileDigestList(dir.Child("install"), {}), expected);
}

}  // namespace
}  // namespace zq
