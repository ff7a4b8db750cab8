// A dump whose module records lack what a Windows dump writer may leave out,
// the modules' images in a simulated process memory, and a file double that
// records its writes: the tests of module identity completion.
#ifndef ZQ_TEST_SUPPORT_MODULE_IDENTITY_SCENE_H_
#define ZQ_TEST_SUPPORT_MODULE_IDENTITY_SCENE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "minidump/module_identity.h"
#include "minidump/pe_image.h"
#include "test_support/minidump_builder.h"
#include "test_support/pe_image_builder.h"

namespace zq::test {

// One module: its record as the writer left it and its image in memory.
struct IdentityCase {
  TestModule record;
  TestPeImage image;
  bool in_memory = true;
  bool completed = false;  // whether completion must change its record
};

// Images mapped at their base addresses; reads that leave an image fail.
struct MemoryDouble {
  std::map<std::uint64_t, std::string> images;
  minidump::ByteReader reader() const;
};

// A file held in |bytes|: reads inside it, writes anywhere (extending it
// with zero bytes); write number |failing_write| (counting from 0) fails.
struct FileDouble {
  explicit FileDouble(std::string* bytes) : file(bytes) {}
  minidump::ByteReader reader();
  minidump::ByteWriter writer();
  std::string* file;
  std::vector<std::uint64_t> writes;  // offsets of the writes done
  std::size_t failing_write = static_cast<std::size_t>(-1);
  std::size_t attempts = 0;
};

struct IdentityScene {
  std::vector<IdentityCase> cases;
  std::string dump;  // BuildModuleListMinidump of the cases' records
  MemoryDouble memory;
};

// Six modules: app.exe (no CodeView record: gets one), kept.dll (has one:
// keeps it), zero.dll (no time stamp, size, checksum or record: gets all),
// unreadable.dll (not in memory), other.dll (its record's time stamp
// disagrees with its headers) and nodebug.dll (no debug directory).
IdentityScene MakeIdentityScene();

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_MODULE_IDENTITY_SCENE_H_
