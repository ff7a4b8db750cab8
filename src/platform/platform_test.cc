// Portable checks of the platform layer, run on Linux and under Wine.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/handoff.h"
#include "platform/platform_native.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::platform {
namespace {

TEST(FileIo, ReadsWholeFilesAndTellsExistence) {
  test::ScopedTempDir dir;
  // The explicit length keeps the embedded NUL, and "\r\n" would show a read that translates line
  // ends.
  std::string binary("a\0b\r\n", 5);
  binary.append(200000, 'x');  // larger than one read
  test::WriteFileOrFail(dir.path() / "data.bin", binary);

  EXPECT_TRUE(PathExists(dir.Child("data.bin")));
  EXPECT_TRUE(PathExists(dir.Utf8()));
  EXPECT_FALSE(PathExists(dir.Child("missing")));
  // An empty optional equals no string, so a failed read fails here too.
  EXPECT_EQ(ReadWholeFile(dir.Child("data.bin")), binary);

  std::string error;
  EXPECT_FALSE(ReadWholeFile(dir.Child("missing"), &error).has_value());
  EXPECT_FALSE(error.empty());
  // On Linux open() accepts a directory for reading and the error comes only with read(), so both
  // steps have to be checked for this to hold.
  EXPECT_FALSE(ReadWholeFile(dir.Utf8()).has_value()) << "a directory is not a file";
}

TEST(FileIo, HandlesNonAsciiPaths) {
  test::ScopedTempDir dir;
  const std::string name = "f\xC3\xBCr \xE6\x97\xA5\xE6\x9C\xAC.txt";  // "für 日本.txt"
  test::WriteFileOrFail(test::Utf8ToPath(dir.Child(name)), "content");
  EXPECT_TRUE(PathExists(dir.Child(name)));
  EXPECT_EQ(ReadWholeFile(dir.Child(name)), "content");
}

TEST(Directories, ExecutablePathNamesThisTest) {
  const auto path = GetExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(PathExists(*path)) << *path;
  const std::string expected = std::string("platform_test") + kExecutableSuffix;
  // Only the end is compared, since the directory depends on where the test was built.
  EXPECT_EQ(path->substr(path->size() - expected.size()), expected);
}

TEST(Directories, TempDirectoryEndsWithSeparator) {
  const std::string temp = GetTempDirectory();
  ASSERT_FALSE(temp.empty());
  // '/' passes on Windows too, as it does in WithTrailingSeparator.
  EXPECT_TRUE(temp.back() == kPathSeparator || temp.back() == '/') << temp;
}

TEST(Environment, UnsetVariableIsAbsent) {
  EXPECT_FALSE(GetEnvironmentValue("ZQ_SURELY_NOT_SET_1b7d").has_value());
  EXPECT_TRUE(GetEnvironmentValue("PATH").has_value());
}

TEST(Clock, LocalTimeFieldsAreInRange) {
  const LocalTime now = GetLocalTimeNow();
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  // Zero is a valid hour and millisecond, unlike month and day, which start at 1.
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.millisecond, 999);
}

TEST(Handoff, BadHandlesFailCleanly) {
  // Values that name nothing in this process.
  for (NativeHandleValue bad : {NativeHandleValue{0x7fff0000}, ~NativeHandleValue{0} - 5}) {
    // As Linux descriptors, the first value is a positive int far above those in use; the second
    // does not fit an int and would become -6 if cut to 32 bits.
    ScopedMappedView view(bad, 56);
    EXPECT_FALSE(view.valid());
    EXPECT_FALSE(SignalEvent(bad));
  }
}

}  // namespace
}  // namespace zq::platform
