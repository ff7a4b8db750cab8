#include "base/path_component.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(CleanPathComponent, LeavesOnlyOneEntryName) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"App", "App"},
      {"My App 2.0", "My App 2.0"},
      {"../../..", ""},
      {"..", ""},
      {".", ""},
      {"...", ""},
      {"a.b..c", "a.bc"},
      {"....", ""},
      {"a/../b", "ab"},
      {"a\\..\\b", "ab"},
      {"/etc", "etc"},
      {".../..", ""},
      {"App\nfake line", "Appfake line"},
      {"\x01\x7f", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPathComponent(c.name), c.expected) << c.name;
  }
}

// Names too long for one entry keep their head and a hash of the whole:
// within the limit, distinct, the same every time, cut between characters.
TEST(FitPathComponent, ShortensKeepingTheHeadAndAHash) {
  EXPECT_EQ(FitPathComponent("App", 255), "App");
  EXPECT_EQ(FitPathComponent(std::string(255, 'a'), 255), std::string(255, 'a'));
  const std::string long_a = std::string(300, 'a'), long_b = std::string(299, 'a') + "b";
  const std::string fitted = FitPathComponent(long_a, 255);
  EXPECT_EQ(fitted.size(), 255u);
  EXPECT_EQ(fitted.substr(0, 246), std::string(246, 'a'));
  EXPECT_EQ(fitted[246], '~');
  EXPECT_EQ(fitted, FitPathComponent(long_a, 255));
  EXPECT_NE(fitted, FitPathComponent(long_b, 255));
  // "é" is two bytes: never cut between them.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  const std::string cut = FitPathComponent(accents, 100);
  EXPECT_LE(cut.size(), 100u);
  EXPECT_EQ(cut.find('~') % 2, 0u);
  EXPECT_EQ(FitPathComponent(long_a, 3).size(), 16u) << "16 bytes at the least";
  EXPECT_EQ(CleanPathComponent(std::string(258, 'n')).size(), kMaxPathComponentBytes);
}

}  // namespace
}  // namespace zq
