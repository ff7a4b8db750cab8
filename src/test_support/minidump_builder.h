// Minidump files built in code for tests, malformed ones included.
#ifndef ZQ_TEST_SUPPORT_MINIDUMP_BUILDER_H_
#define ZQ_TEST_SUPPORT_MINIDUMP_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zq::test {

struct TestStream {
  std::uint32_t type;
  std::string data;
  std::int64_t size_override = -1;  // a directory size other than the data's
};

// One module of BuildModuleListMinidump.
struct TestModule {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::uint32_t time_date_stamp = 0;
  std::uint32_t checksum = 0;
  std::string path;       // ASCII
  std::string cv_record;  // the CodeView record's bytes; empty: none
};

// A minidump file: header, directory, then each stream's data.
std::string BuildMinidumpFile(const std::vector<TestStream>& streams);

// A minidump whose only stream is a comment (type 10) holding |comment|
// followed by |padding| zero bytes.
std::string BuildCommentedMinidump(const std::string& comment, std::size_t padding = 64);

// A Windows (x86-64) minidump, as Breakpad's minidump_stackwalk reads it,
// of system information, an empty thread list and a module list of
// |modules|, then the modules' paths and CodeView records.
std::string BuildModuleListMinidump(const std::vector<TestModule>& modules);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_MINIDUMP_BUILDER_H_
