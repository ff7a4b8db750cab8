// Attachments copied on Windows from real files of every awkward kind: each
// gives a bounded copy or a clear line, never a hang.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crashreport/report_attachments.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of |bytes| bytes (sparse where the file system allows) ending in |tail|.
void WriteLongFile(const fs::path& path, std::uint64_t bytes, const std::string& tail) {
  const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(bytes - tail.size());
  DWORD written = 0;
  EXPECT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
  EXPECT_TRUE(WriteFile(file, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr));
  CloseHandle(file);
}

TEST(ReportAttachmentsWin, BadInputGivesALineOrABoundedCopy) {
  test::ScopedTempDir dir;
  const fs::path root = dir.path();
  std::ofstream(root / "app.log", std::ios::binary) << std::string(1000, 'a') << "the end";
  fs::create_directories(root / "folder");
  const std::uint64_t huge = std::uint64_t{5} << 30;
  WriteLongFile(root / "huge", huge, "tail");
  // A named pipe with a listening end: opening it connects, reading it could wait.
  const std::wstring pipe_name = L"\\\\.\\pipe\\zq_attachment_" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const struct {
    std::string path;
    std::uint64_t max_bytes;
    std::string line;  // the line's start
    std::uint64_t bytes;
  } cases[] = {
      {(root / "app.log").string(), 7, "copied the last 7 of 1007 bytes", 7},
      {(root / "folder").string(), 100, "a folder, not a regular file: not copied", 0},
      {(root / "missing").string(), 100, "cannot open: No such file or directory", 0},
      {"NUL", 100, "a device, not a regular file: not copied", 0},
      {fs::path(pipe_name).string(), 100, "a pipe, not a regular file: not copied", 0},
      {(root / "huge").string(), kDefaultAttachmentBytes,
       "copied the last 262144 of " + std::to_string(huge) + " bytes", kDefaultAttachmentBytes},
  };
  std::vector<AttachmentRequest> requests;
  for (const auto& item : cases) requests.push_back({item.path, item.max_bytes});
  fs::create_directories(root / "dumps");
  const std::string dump = (root / "dumps" / "app_1.dmp").string();
  const auto copies = CopyAttachments(requests, dump);
  CloseHandle(pipe);
  ASSERT_EQ(copies.size(), std::size(cases));
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_TRUE(copies[i].line.starts_with(cases[i].line)) << copies[i].line;
    EXPECT_EQ(copies[i].bytes, cases[i].bytes);
    EXPECT_EQ(copies[i].stored.empty(), cases[i].bytes == 0);
  }
  const fs::path folder = AttachmentFolder(dump);
  EXPECT_EQ(folder, root / "dumps" / "app_1_attachments");
  EXPECT_EQ(ReadAll(folder / copies[0].stored), "the end");
  const std::string tail = ReadAll(folder / copies.back().stored);
  EXPECT_EQ(tail.size(), kDefaultAttachmentBytes);
  EXPECT_TRUE(tail.ends_with("tail"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  // A second copy into the same name is refused, not written over.
  const AttachmentCopy again = CopyAttachmentTail((root / "app.log").string(), 7, (folder / copies[0].stored).string());
  EXPECT_TRUE(again.line.starts_with("cannot create the copy ")) << again.line;
  EXPECT_EQ(ReadAll(folder / copies[0].stored), "the end");
}

TEST(ReportAttachmentsWin, ALinkIsNotFollowed) {
  test::ScopedTempDir dir;
  std::ofstream(dir.path() / "target.log", std::ios::binary) << "secret";
  // A link relative to its folder. Without developer mode or the privilege
  // no link can be made.
  if (!CreateSymbolicLinkW((dir.path() / "link.log").wstring().c_str(), L"target.log",
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link can be made here: error " << GetLastError();
  }
  // Wine makes links that a plain open does not follow either.
  if (ReadAll(dir.path() / "link.log") != "secret") GTEST_SKIP() << "this system's links lead nowhere";
  const AttachmentCopy copy =
      CopyAttachmentTail((dir.path() / "link.log").string(), 100, (dir.path() / "copy.log").string());
  EXPECT_EQ(copy.line, "a link (reparse point): not followed, not copied");
  EXPECT_EQ(copy.bytes, 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "copy.log"));
}

}  // namespace
}  // namespace zq
