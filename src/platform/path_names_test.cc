// The path helpers on both systems' separators, the edge cases where they
// differ from each other included.
#include "platform/path_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform_native.h"

namespace zq::platform {
namespace {

const std::string kSep(1, kPathSeparator);

TEST(PathNames, JoinAndAppendAddOneSeparator) {
  struct Case {
    std::string directory, name, joined, appended;
  };
  const Case cases[] = {
      {"a", "b", "a" + kSep + "b", "a" + kSep + "b"},
      {"a" + kSep, "b", "a" + kSep + "b", "a" + kSep + "b"},
      {"a/", "b", "a/b", "a/b"},
      // The one difference: an empty directory.
      {"", "b", kSep + "b", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.directory, c.name), c.joined) << c.directory;
    EXPECT_EQ(AppendPathComponent(c.directory, c.name), c.appended) << c.directory;
    EXPECT_EQ(WithTrailingSeparator(c.directory) + c.name, c.appended) << c.directory;
  }
}

TEST(PathNames, BaseNameTakesEitherSeparator) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\build\\out\\app.pdb", "app.pdb"}, {"/tmp/pe/app.pdb", "app.pdb"},
      {"mixed\\dir/app.pdb", "app.pdb"},      {"app.pdb", "app.pdb"},
      {"dir/", ""},                           {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(BaseName(path), name) << path;
}

TEST(PathNames, DirectoryOfStopsAtTheSystemsSeparator) {
  EXPECT_EQ(DirectoryOf("/opt/app/zq_crash_reporter"), "/opt/app");
  EXPECT_EQ(DirectoryOf("/zq_crash_reporter"), "/");
  EXPECT_EQ(DirectoryOf("zq_crash_reporter"), "");
  // A backslash separates names on Windows only.
  EXPECT_EQ(DirectoryOf("C:\\app\\zq_crash_reporter.exe"), kPathSeparator == '\\' ? "C:\\app" : "");
}

}  // namespace
}  // namespace zq::platform
