// The dbghelp writer: a dump of a sleeping child carries the streams asked for.
#include "minidump_writer/minidump_writer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "minidump/minidump_format.h"
#include "minidump/pe_image.h"
#include "platform/file_io.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/sleeping_child_win.h"

namespace zq {
namespace {

// One child shared by the tests of the suite.
class WindowsMinidumpWriter : public testing::Test {
 protected:
  // The child is started once before the first test and outlives each of them, so a test may read
  // it but must not end it. Whether it came up is checked in SetUp, where a failed ASSERT keeps
  // the test's body from running.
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
  // Copied out with memcpy because the bytes of a std::string carry no alignment promise for these
  // structs.
  minidump::Header header{};
  if (dump.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, dump.data(), sizeof header);
  // Widening the stream count makes the whole sum 64-bit, so a corrupt count or offset cannot wrap
  // around and slip under the size check. With the directory at 32 and 3 entries of 12 bytes, it
  // ends at 68.
  const std::uint64_t directory_end =
      header.stream_directory_rva +
      std::uint64_t{header.number_of_streams} * sizeof(minidump::Directory);
  if (header.signature != minidump::kHeaderSignature || directory_end > dump.size())
    return std::nullopt;
  for (std::uint32_t i = 0; i < header.number_of_streams; ++i) {
    minidump::Directory entry{};
    std::memcpy(&entry, dump.data() + header.stream_directory_rva + i * sizeof entry, sizeof entry);
    if (entry.stream_type != type) continue;
    // The first entry of the type decides: if its data runs past the end of the file, the search
    // stops instead of trying a later entry.
    if (std::uint64_t{entry.location.rva} + entry.location.data_size > dump.size())
      return std::nullopt;
    return dump.substr(entry.location.rva, entry.location.data_size);
  }
  return std::nullopt;
}

TEST_F(WindowsMinidumpWriter, MinidumpOfChildCarriesUserStream) {
  const test::ScopedTempDir temp;
  const std::string path = temp.Child("child.dmp");
  // The two escaped bytes are one UTF-8 character, which shows that the stream's bytes pass
  // through unconverted. The space after them also ends the hex escape, which would otherwise
  // swallow the digits.
  const std::string comment = "zq comment \xC3\xBC 1234";
  {
    // The inner scope ends the file object's life before the dump is read back by path.
    platform::ScopedFile file = platform::CreateFileForWriting(path);
    ASSERT_TRUE(file.valid());
    minidump_writer::MinidumpRequest request;
    request.process_id = child().id();
    request.process_handle = child().value();
    request.user_streams = {{minidump::kCommentStreamA, comment}};
    std::uint32_t error = 0;
    ASSERT_TRUE(minidump_writer::WriteMinidumpToFile(file.get(), request, &error)) << error;
  }
  const std::string dump = platform::ReadWholeFile(path).value_or("");
  ASSERT_GE(dump.size(), 4u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  // Compares length as well as content, so a terminator added to the stream would fail here, as
  // would a missing stream.
  EXPECT_EQ(FindStream(dump, minidump::kCommentStreamA), comment);
  const std::optional<std::string> threads = FindStream(dump, minidump::kThreadListStream);
  ASSERT_TRUE(threads.has_value());
  // Room for the list's header and one record means at least one thread was written.
  EXPECT_GE(threads->size(), sizeof(minidump::ThreadListHeader) + sizeof(minidump::Thread));
}

// The PE identity of the image file at |path|, read in its file layout.
std::optional<minidump::PeIdentity> FileIdentity(const std::filesystem::path& path) {
  const std::string image = test::ReadFileOrEmpty(path);
  const minidump::ByteReader read = [&image](std::uint64_t offset, void* out, std::size_t size) {
    // Compares against the bytes that remain, because offset + size could overflow. For an image
    // of 100 bytes, a read of 20 at 90 is refused since only 10 are left.
    if (offset > image.size() || size > image.size() - offset) return false;
    std::memcpy(out, image.data() + offset, size);
    return true;
  };
  return minidump::ReadPeIdentity(read, minidump::PeLayout::kFile, nullptr);
}

// Each module record of both dumps carries the code id and the CodeView
// record that its image file holds (dbghelp, or the writer where dbghelp
// leaves them out), this test binary's among them.
TEST_F(WindowsMinidumpWriter, EveryModuleRecordCarriesItsImageIdentity) {
  const test::ScopedTempDir temp;
  for (const std::uint32_t flags : {minidump_writer::kRegularDumpFlags, minidump_writer::kFullMemoryDumpFlags}) {
    SCOPED_TRACE(flags);
    const std::string path = temp.Child("identity_" + std::to_string(flags) + ".dmp");
    {
      platform::ScopedFile file = platform::CreateFileForWriting(path);
      ASSERT_TRUE(file.valid());
      minidump_writer::MinidumpRequest request;
      request.process_id = child().id();
      request.process_handle = child().value();
      request.flags = flags;
      std::uint32_t error = 0;
      ASSERT_TRUE(minidump_writer::WriteMinidumpToFile(file.get(), request, &error)) << error;
    }
    const std::string dump = test::ReadFileOrEmpty(test::Utf8ToPath(path));  // full dumps are large
    const std::optional<std::string> list = FindStream(dump, minidump::kModuleListStream);
    ASSERT_TRUE(list.has_value());
    std::uint32_t count = 0;
    std::memcpy(&count, list->data(), sizeof count);
    // The records follow the count directly, record i at sizeof count + i * sizeof module, so this
    // one check covers every copy in the loop below.
    ASSERT_GE(list->size(), sizeof count + count * sizeof(minidump::Module));
    std::size_t with_code_view = 0;
    bool found_self = false;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    for (std::uint32_t i = 0; i < count; ++i) {
      minidump::Module module{};
      std::memcpy(&module, list->data() + sizeof count + i * sizeof module, sizeof module);
      minidump::StringHeader name{};
      ASSERT_LE(module.module_name_rva + sizeof name, dump.size());
      std::memcpy(&name, dump.data() + module.module_name_rva, sizeof name);
      ASSERT_LE(module.module_name_rva + sizeof name + name.length, dump.size());
      // The length is in bytes and a Windows wchar_t takes two, so a length of 24 gives 12
      // characters.
      std::wstring module_path(name.length / 2, L'\0');
      std::memcpy(module_path.data(), dump.data() + module.module_name_rva + sizeof name, name.length);
      SCOPED_TRACE(test::PathToUtf8(module_path));
      const std::optional<minidump::PeIdentity> file = FileIdentity(module_path);
      if (!file) continue;  // an image with no file (Wine's own modules may lack one)
      EXPECT_EQ(module.time_date_stamp, file->time_date_stamp);
      EXPECT_EQ(module.size_of_image, file->size_of_image);
      // An image without a CodeView record sets no expectation for the dump and is not counted.
      if (!file->code_view) continue;
      ++with_code_view;
      ASSERT_LE(std::uint64_t{module.cv_record.rva} + module.cv_record.data_size, dump.size());
      // The file's record is known to exist here, so an empty or unreadable one in the dump fails
      // the comparison.
      EXPECT_EQ(minidump::ParseCodeViewRecord(
                    {reinterpret_cast<const std::uint8_t*>(dump.data()) + module.cv_record.rva,
                     module.cv_record.data_size}),
                file->code_view);
      // Reached only by modules whose file has a CodeView record, hence the wording of the failure
      // message below. Case is ignored because Windows may spell the same path differently.
      if (_wcsicmp(module_path.c_str(), self) == 0) found_self = true;
    }
    EXPECT_TRUE(found_self) << "this test binary has no CodeView record in the dump";
    // The loop skips modules it cannot compare; without these two checks the test would pass even
    // if it had skipped all of them.
    EXPECT_GE(with_code_view, 1u);
  }
}

TEST_F(WindowsMinidumpWriter, MinidumpFailsWithoutProcessHandle) {
  const test::ScopedTempDir temp;
  platform::ScopedFile file = platform::CreateFileForWriting(temp.Child("none.dmp"));
  ASSERT_TRUE(file.valid());
  minidump_writer::MinidumpRequest request;
  request.process_id = child().id();
  // Starts at zero so that a nonzero value afterwards shows the failing call reported its error
  // code.
  std::uint32_t error = 0;
  EXPECT_FALSE(minidump_writer::WriteMinidumpToFile(file.get(), request, &error));
  EXPECT_NE(error, 0u);
}

}  // namespace
}  // namespace zq
