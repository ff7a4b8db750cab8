// Linux rules of the platform layer: directory variables, memfd and eventfd.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/directories.h"
#include "platform/handoff.h"
#include "platform/private_directory.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::platform {
namespace {

// Sets (or with nullopt, unsets) an environment variable for one scope.
class ScopedEnv final {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. old_
  // stays nullopt for a variable that was unset, so the destructor can tell that from one set to
  // an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Unset, empty and relative values fall back to /tmp/. An absolute one is kept and ends in exactly
// one slash, whether or not it came with one.
TEST(DirectoriesLinux, TempDirectoryFollowsTmpdir) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/tmp/"},
      {"", "/tmp/"},
      {"relative/dir", "/tmp/"},
      {"/var/tmp", "/var/tmp/"},
      {"/var/tmp/", "/var/tmp/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(GetTempDirectory(), c.expected) << c.tmpdir.value_or("(unset)");
  }
}

// An absolute XDG_CACHE_HOME wins, then HOME with .cache, then a folder under TMPDIR that carries
// the effective uid. An empty app name drops its path level instead of leaving a double slash.
TEST(DirectoriesLinux, DefaultDumpDirectoryIsPrivateToTheUser) {
  const std::string uid = std::to_string(geteuid());
  struct Case {
    std::optional<std::string> xdg_cache, home;
    const char* app;
    std::string expected;
  } cases[] = {
      {"/c", "/h", "App", "/c/App/crash_dumps/"},
      {"/c/", "/h", "", "/c/crash_dumps/"},
      {"relative", "/h/", "App", "/h/.cache/App/crash_dumps/"},
      {std::nullopt, "/h", "App", "/h/.cache/App/crash_dumps/"},
      // Never the shared temporary directory as it is.
      {std::nullopt, std::nullopt, "App", "/t/zq_crash_reporter-" + uid + "/App/crash_dumps/"},
  };
  ScopedEnv tmpdir("TMPDIR", "/t");
  for (const auto& c : cases) {
    // Both guards end with the iteration, so no case sees the variables of the one before.
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg_cache), home("HOME", c.home);
    EXPECT_EQ(GetDefaultDumpDirectory(c.app), c.expected) << c.xdg_cache.value_or("-") << c.home.value_or("-");
  }
}

// Directories another local user could read from, write to or swap are
// refused; missing ones are created private.
TEST(PrivateDirectoryLinux, RefusesWhatOthersCanReachOrReplace) {
  namespace fs = std::filesystem;
  test::ScopedTempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "own");
  fs::create_directory_symlink(root / "own", root / "link");
  test::WriteFileOrFail(root / "file", "x");
  // The nested names also create their parents "open" and "sticky", whose modes are set below.
  for (const char* name : {"group_writable", "world_writable", "open/inside", "sticky/inside"}) {
    fs::create_directories(root / name);
  }
  // chmod sets the exact bits, while the mode of a newly created directory is reduced by the
  // umask.
  chmod((root / "group_writable").c_str(), 0770);
  chmod((root / "world_writable").c_str(), 0777);
  chmod((root / "open").c_str(), 0777);     // anyone may rename "inside" away
  chmod((root / "sticky").c_str(), 01777);  // as /tmp: only the owner may
  // Giving a directory to another uid needs privilege, so "foreign" is created only when the test
  // runs as root.
  const bool root_user = geteuid() == 0;
  if (root_user) {
    fs::create_directories(root / "foreign");
    chown((root / "foreign").c_str(), 65534, 65534);
  }
  struct Case {
    const char* name;
    bool accepted;
    const char* reason;
  } cases[] = {
      {"own", true, ""},
      {"missing/deeper", true, ""},
      {"link", false, "is a symbolic link"},
      {"file", false, "is not a directory"},
      {"group_writable", false, "is writable by other users"},
      {"world_writable", false, "is writable by other users"},
      {"open/inside", false, "which other users may change"},
      {"sticky/inside", true, ""},
      {"foreign", !root_user, "belongs to another user"},
  };
  for (const auto& c : cases) {
    // Without root the directory was never created, and checking it would test a missing path
    // instead. The row's accepted value is therefore false whenever it is used.
    if (std::string(c.name) == "foreign" && !root_user) continue;
    std::string reason;
    EXPECT_EQ(EnsurePrivateDirectory((root / c.name).string(), &reason), c.accepted) << c.name;
    // Accepted rows have an empty reason, which find locates at position 0 in any text; refused
    // rows need their phrase somewhere in the message.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
  struct stat info {};
  // "missing" exists only because the loop asked for "missing/deeper", so this must follow the
  // loop. It shows that the intermediate parent is made private too, not just the last level.
  ASSERT_EQ(stat((root / "missing").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u) << "created private";
}

// An absolute XDG_CONFIG_HOME is preferred, and a relative or unset one gives way to .config under
// HOME. Unlike the temporary and dump directories, the result has no trailing slash, and it is
// nullopt when no such folder exists.
TEST(DirectoriesLinux, RoamingAppDataFollowsXdgThenHome) {
  test::ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "xdg");
  std::filesystem::create_directories(dir.path() / "home" / ".config");
  std::filesystem::create_directories(dir.path() / "bare_home");
  const std::string xdg = dir.Child("xdg"), home = dir.Child("home");
  struct Case {
    std::optional<std::string> xdg_config_home, home;
    std::optional<std::string> expected;
  } cases[] = {
      {xdg, home, xdg},
      {"relative", home, home + "/.config"},
      {std::nullopt, home, home + "/.config"},
      {std::nullopt, dir.Child("bare_home"), std::nullopt},  // no .config folder
      {std::nullopt, std::nullopt, std::nullopt},
      {dir.Child("missing"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv a("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv b("HOME", c.home);
    EXPECT_EQ(GetRoamingAppDataDirectory(), c.expected)
        << c.xdg_config_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
  EXPECT_EQ(GetExecutableProductName(), "");
}

TEST(HandoffLinux, MapsAMemfdOfTheBlockSize) {
  const int fd = memfd_create("block", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A new memfd is empty, so it needs its size before ScopedMappedView will accept it. The added
  // bytes read as zero.
  ASSERT_EQ(ftruncate(fd, 56), 0);
  // Written through the descriptor at offset 24 and read back through the view, which shows that
  // the view maps this file from its start.
  ASSERT_EQ(pwrite(fd, "\x2a", 1, 24), 1);
  {
    // The inner scope unmaps the view before the file is shortened below.
    ScopedMappedView view(static_cast<NativeHandleValue>(fd), 56);
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.data()[24], 0x2a);
  }
  // A block shorter than its layout would fault when read: refused.
  ASSERT_EQ(ftruncate(fd, 40), 0);
  // The file now has 40 bytes and 56 are asked for, so the size check refuses before mapping.
  EXPECT_FALSE(ScopedMappedView(static_cast<NativeHandleValue>(fd), 56).valid());
  close(fd);
}

TEST(HandoffLinux, SignalsOnlyAnEventfd) {
  const int event = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  EXPECT_TRUE(SignalEvent(static_cast<NativeHandleValue>(event)));
  uint64_t value = 0;
  // Reading an eventfd returns its 8-byte counter and resets it. It began at 0, so a value of 1
  // means exactly one signal was added.
  ASSERT_EQ(read(event, &value, sizeof value), 8);
  EXPECT_EQ(value, 1u);
  close(event);

  // Any other file must not be written to.
  test::ScopedTempDir dir;
  test::WriteFileOrFail(dir.path() / "file", "keep");
  // Opened for writing, so a write would succeed; the refusal has to come from the check of the
  // file's kind, not from its access mode.
  const int file = open(dir.Child("file").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(SignalEvent(static_cast<NativeHandleValue>(file)));
  close(file);
  // The return value alone would not show a stray write, so the content is compared as well.
  EXPECT_EQ(test::ReadFileOrEmpty(dir.path() / "file"), "keep");
}

}  // namespace
}  // namespace zq::platform
