// A temporary directory removed with its content when the object goes away,
// and small whole-file helpers for tests.
#ifndef ZQ_TEST_SUPPORT_SCOPED_TEMP_DIR_H_
#define ZQ_TEST_SUPPORT_SCOPED_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace zq::test {

std::string PathToUtf8(const std::filesystem::path& path);

class ScopedTempDir final {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory as UTF-8 text.
  std::string Utf8() const { return PathToUtf8(path_); }
  // |relative| under the directory, as UTF-8 text.
  std::string Child(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// |path| as UTF-8 text.
std::string PathToUtf8(const std::filesystem::path& path);
// The path that UTF-8 |text| names.
std::filesystem::path Utf8ToPath(std::string_view text);

// Writes |bytes| to |path|, creating parent directories; fails the test on error.
void WriteFileOrFail(const std::filesystem::path& path, std::string_view bytes);
// The content of |path|, or empty when it cannot be read.
std::string ReadFileOrEmpty(const std::filesystem::path& path);

// The directory of the built programs (ZQ_BIN_DIR, set by CTest).
std::string BinDir();
// Path of a built program given its base name ("zq_crash_reporter").
std::string ProgramPath(std::string_view name);

// Path of one of Breakpad's minidump tools ("minidump_stackwalk"), a Linux
// program installed by scripts/setup.
std::string MinidumpToolPath(std::string_view name);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_SCOPED_TEMP_DIR_H_
