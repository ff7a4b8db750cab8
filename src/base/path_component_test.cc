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

}  // namespace
}  // namespace zq
