/*
 * Gives tests a private folder that goes away with its object, and the path, file and program
 * lookups used around it. Paths pass between std::filesystem and UTF-8 text through one pair of
 * converters, which Child() uses in both directions. A folder that cannot be made or a file that
 * cannot be written becomes a GoogleTest failure without stopping the test, while a failed read
 * just gives empty text.
 */
#include "test_support/scoped_temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/directories.h"
#include "platform/platform_native.h"

namespace zq::test {

ScopedTempDir::ScopedTempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("zq_test_" + std::to_string(random()));
    std::error_code error;
    // True only when the call itself made the folder, so a name already taken leads to another
    // attempt and the destructor never deletes a folder that was there before.
    if (std::filesystem::create_directory(candidate, error)) {
      // Private whatever the umask: the reporter refuses dump directories
      // that others may write to.
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory under " << base;
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::string ScopedTempDir::Child(std::string_view relative) const {
  return PathToUtf8(path_ / Utf8ToPath(relative));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path Utf8ToPath(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void WriteFileOrFail(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close(), which flushes, as a write error may show only then. A failed open ends
  // up here too.
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadFileOrEmpty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string BinDir() {
  // Tests are built into the same directory as the programs.
  if (const char* dir = std::getenv("ZQ_BIN_DIR")) return dir;
  const std::string self = platform::GetExecutablePath().value_or("");
  // "/a/b/demo" gives "/a/b"; a path without a separator, or an unknown one, gives the current
  // folder.
  const auto separator = self.find_last_of("/\\");
  return separator == std::string::npos ? "." : self.substr(0, separator);
}

std::string ProgramPath(std::string_view name) {
  return BinDir() + kPathSeparator + std::string(name) + kExecutableSuffix;
}

}  // namespace zq::test

namespace zq::test {

std::string MinidumpToolPath(std::string_view name) {
  return std::string(ZQ_MINIDUMP_TOOLS_DIR) + "/" + std::string(name);
}

}  // namespace zq::test
