// The dbghelp writer: a dump of a sleeping child carries the streams asked for.
#include "minidump_writer/minidump_writer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "minidump/minidump_format.h"
#include "platform/file_io.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/sleeping_child_win.h"

namespace zq {
namespace {

// One child shared by the tests of the suite.
class WindowsMinidumpWriter : public testing::Test {
 protected:
  static void SetUpTestSuite() { child_ = new test::SleepingChild(L""); }
  static void TearDownTestSuite() {
    delete child_;
    child_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(child_->ready()) << GetLastError(); }

  static const test::SleepingChild& child() { return *child_; }

 private:
  static test::SleepingChild* child_;
};

test::SleepingChild* WindowsMinidumpWriter::child_ = nullptr;

// The data of the first stream of |type| in |dump|, with every offset
// checked against the file's size; nullopt when there is none.
std::optional<std::string> FindStream(const std::string& dump, std::uint32_t type) {
  minidump::Header header{};
  if (dump.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, dump.data(), sizeof header);
  const std::uint64_t directory_end =
      header.stream_directory_rva +
      std::uint64_t{header.number_of_streams} * sizeof(minidump::Directory);
  if (header.signature != minidump::kHeaderSignature || directory_end > dump.size())
    return std::nullopt;
  for (std::uint32_t i = 0; i < header.number_of_streams; ++i) {
    minidump::Directory entry{};
    std::memcpy(&entry, dump.data() + header.stream_directory_rva + i * sizeof entry, sizeof entry);
    if (entry.stream_type != type) continue;
    if (std::uint64_t{entry.location.rva} + entry.location.data_size > dump.size())
      return std::nullopt;
    return dump.substr(entry.location.rva, entry.location.data_size);
  }
  return std::nullopt;
}

TEST_F(WindowsMinidumpWriter, MinidumpOfChildCarriesUserStream) {
  const test::ScopedTempDir temp;
  const std::string path = temp.Child("child.dmp");
  const std::string comment = "zq comment \xC3\xBC 1234";
  {
    platform::ScopedFile file = platform::CreateFileForWriting(path);
    ASSERT_TRUE(file.valid());
    platform::MinidumpRequest request;
    request.process_id = child().id();
    request.process_handle = child().value();
    request.user_streams = {{minidump::kCommentStreamA, comment}};
    std::uint32_t error = 0;
    ASSERT_TRUE(platform::WriteMinidumpToFile(file.get(), request, &error)) << error;
  }
  const std::string dump = platform::ReadWholeFile(path).value_or("");
  ASSERT_GE(dump.size(), 4u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  EXPECT_EQ(FindStream(dump, minidump::kCommentStreamA), comment);
  const std::optional<std::string> threads = FindStream(dump, minidump::kThreadListStream);
  ASSERT_TRUE(threads.has_value());
  EXPECT_GE(threads->size(), sizeof(minidump::ThreadListHeader) + sizeof(minidump::Thread));
}

TEST_F(WindowsMinidumpWriter, MinidumpFailsWithoutProcessHandle) {
  const test::ScopedTempDir temp;
  platform::ScopedFile file = platform::CreateFileForWriting(temp.Child("none.dmp"));
  ASSERT_TRUE(file.valid());
  platform::MinidumpRequest request;
  request.process_id = child().id();
  std::uint32_t error = 0;
  EXPECT_FALSE(platform::WriteMinidumpToFile(file.get(), request, &error));
  EXPECT_NE(error, 0u);
}

}  // namespace
}  // namespace zq
