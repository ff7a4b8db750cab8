// The recursive file listing against the directory order that the standard
// library reads.
#include "platform/file_enumerator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform_native.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::platform {
namespace {

namespace fs = std::filesystem;

// The order the listing promises: a directory's files as listed, then its
// subdirectories, the last found first.
std::vector<std::string> ExpectedOrder(const std::string& root) {
  std::vector<std::string> files;
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    const std::string directory = pending.back();
    pending.pop_back();
    for (const auto& entry : fs::directory_iterator(test::Utf8ToPath(directory))) {
      const std::string path = directory + kPathSeparator + test::PathToUtf8(entry.path().filename());
      if (entry.is_directory()) {
        pending.push_back(path);
      } else {
        files.push_back(path);
      }
    }
  }
  return files;
}

TEST(FileEnumerator, DirectoriesAfterTheirFilesLastFoundFirst) {
  test::ScopedTempDir dir;
  for (const char* file : {"r1", "r2", "d1/f1", "d1/s/g", "d1/s/t/deep", "d2/h", "d3/.hidden", "r3"}) {
    test::WriteFileOrFail(dir.path() / file, "x");
  }
  fs::create_directories(dir.path() / "empty");
  const std::vector<std::string> expected = ExpectedOrder(dir.Utf8());
  ASSERT_EQ(expected.size(), 8u);
  std::vector<std::string> listed;
  FileEnumerator enumerator(dir.Utf8());
  while (auto path = enumerator.Next()) listed.push_back(*path);
  EXPECT_EQ(listed, expected);
}

TEST(FileEnumerator, MissingRootListsNothing) {
  test::ScopedTempDir dir;
  FileEnumerator enumerator(dir.Child("absent"));
  EXPECT_FALSE(enumerator.Next().has_value());
}

}  // namespace
}  // namespace zq::platform
