// Completing module records: dumps built in code, with the modules' images
// in a simulated process memory.
#include "minidump/module_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "minidump/minidump_directory.h"
#include "minidump/minidump_format.h"
#include "test_support/module_identity_scene.h"

namespace zq::minidump {
namespace {

using test::IdentityCase;

// The module records of |dump|, read with the directory reader.
std::vector<Module> ModuleRecords(const std::string& dump) {
  // The cast only changes the pointer type, so |bytes| stays valid for as long as the caller's
  // |dump| does.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(dump.data());
  std::string why;
  const auto list = FindStream({bytes, dump.size()}, kModuleListStream, &why);
  EXPECT_TRUE(list.has_value()) << why;
  // EXPECT_TRUE records a failure but does not leave the function, so a missing list has to return
  // here, before |list| is dereferenced.
  if (!list) return {};
  std::uint32_t count = 0;
  std::memcpy(&count, bytes + list->rva, sizeof count);
  std::vector<Module> modules(count);
  // The records follow the 4-byte count directly. Copying them gives aligned Module objects
  // whatever offset the list has inside the string.
  std::memcpy(modules.data(), bytes + list->rva + 4, count * sizeof(Module));
  return modules;
}

// Where the module records of |dump| start.
std::size_t RecordsOffset(const std::string& dump) {
  const auto list = FindStream({reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size()},
                               kModuleListStream, nullptr);
  return list ? list->rva + sizeof(ModuleListHeader) : 0;
}

std::optional<CodeViewPdb70> CodeViewOf(const std::string& dump, const Module& module) {
  const LocationDescriptor where = module.cv_record;
  // The sum is taken in 64 bits so that it cannot wrap: rva 0xfffffff0 with size 0x20 gives
  // 0x100000010, not 0x10, and is turned away as past the end.
  if (where.data_size == 0 || std::uint64_t{where.rva} + where.data_size > dump.size()) return std::nullopt;
  return ParseCodeViewRecord(
      {reinterpret_cast<const std::uint8_t*>(dump.data()) + where.rva, where.data_size});
}

TEST(ModuleIdentity, CompletesWhatIsMissingAndKeepsWhatIsThere) {
  const test::IdentityScene scene = test::MakeIdentityScene();
  std::string dump = scene.dump;
  // Taken before the call, because the file double works on |dump| itself and the call changes
  // these records.
  const std::vector<Module> before = ModuleRecords(dump);
  test::FileDouble file(&dump);
  ModuleIdentityReport report;
  std::string why;
  ASSERT_TRUE(CompleteModuleIdentities(file.reader(), scene.dump.size(), file.writer(),
                                       scene.memory.reader(), &report, &why))
      << why;
  EXPECT_EQ(report.modules, scene.cases.size());
  EXPECT_EQ(report.code_views_added, 2u);
  EXPECT_EQ(report.code_ids_filled, 1u);
  EXPECT_EQ(report.problem_count, 2u);
  ASSERT_EQ(report.problems.size(), 2u);
  EXPECT_EQ(report.problems[0], "module at 0x7ff100000000: DOS header unreadable");
  EXPECT_EQ(report.problems[1], "module at 0x7ff200000000: its headers disagree with its module record");
  // The appended bytes first, then one rewrite of the records.
  ASSERT_EQ(file.writes.size(), 2u);
  // The append starts exactly at the old end, yet each CodeView rva checked below must be a
  // multiple of 4. Padding that a record needs is therefore part of the appended bytes.
  EXPECT_EQ(file.writes[0], scene.dump.size());

  const std::vector<Module> after = ModuleRecords(dump);
  ASSERT_EQ(after.size(), scene.cases.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    const IdentityCase& c = scene.cases[i];
    SCOPED_TRACE(c.record.path);
    if (!c.completed) {
      // Comparing the whole record shows that a module with a problem is not half completed: no
      // field of it may change.
      EXPECT_EQ(std::memcmp(&after[i], &before[i], sizeof(Module)), 0);
      continue;
    }
    EXPECT_EQ(after[i].base_of_image, before[i].base_of_image);
    EXPECT_EQ(after[i].module_name_rva, before[i].module_name_rva);
    EXPECT_EQ(after[i].time_date_stamp, c.image.time_date_stamp);
    EXPECT_EQ(after[i].size_of_image, test::kTestImageSize);
    EXPECT_EQ(after[i].checksum, c.image.checksum);
    EXPECT_EQ(CodeViewOf(dump, after[i]), c.image.code_view);
    EXPECT_EQ(after[i].cv_record.rva % 4, 0u);
    // The record must lie in the appended part, so its bytes cannot have overwritten anything the
    // dump already held.
    EXPECT_GE(after[i].cv_record.rva, scene.dump.size());
  }
  // Everything else is as it was.
  std::string restored = dump.substr(0, scene.dump.size());
  const std::size_t records = RecordsOffset(restored);
  // With the appended bytes cut off and the old records laid over the new ones, one comparison of
  // the whole string finds a change anywhere else in the dump.
  std::memcpy(restored.data() + records, before.data(), before.size() * sizeof(Module));
  EXPECT_EQ(restored, scene.dump);

  // A second pass finds nothing more to add and writes nothing.
  const std::string completed = dump;
  // The double keeps adding to this list, so the first pass's two writes have to go before the
  // second pass can be checked for none.
  file.writes.clear();
  ASSERT_TRUE(CompleteModuleIdentities(file.reader(), dump.size(), file.writer(), scene.memory.reader(),
                                       &report, &why))
      << why;
  // |report| still held 2 and 1 from the first pass, so these zeros also show that a call does not
  // add to old counts.
  EXPECT_EQ(report.code_views_added, 0u);
  EXPECT_EQ(report.code_ids_filled, 0u);
  EXPECT_TRUE(file.writes.empty());
  EXPECT_EQ(dump, completed);
}

// The records are rewritten only once their CodeView records are written:
// a failed append leaves the dump's records as the writer left them.
TEST(ModuleIdentity, AFailedWriteLeavesTheRecordsAlone) {
  const test::IdentityScene scene = test::MakeIdentityScene();
  // Write 0 is the append and write 1 the rewrite of the records, in the order the test above
  // establishes.
  for (const std::size_t failing : {0u, 1u}) {
    std::string dump = scene.dump;
    test::FileDouble file(&dump);
    file.failing_write = failing;
    ModuleIdentityReport report;
    std::string why;
    EXPECT_FALSE(CompleteModuleIdentities(file.reader(), scene.dump.size(), file.writer(),
                                          scene.memory.reader(), &report, &why));
    EXPECT_NE(why.find(failing == 0 ? "CodeView records" : "module records"), std::string::npos) << why;
    // Only the original length is compared: when write 1 fails, the append has already gone
    // through and the dump may be longer.
    EXPECT_EQ(dump.substr(0, scene.dump.size()), scene.dump);
  }
}

// An RVA reaches 4 GiB: a dump that large gets its code ids, not records
// that would lie past it.
TEST(ModuleIdentity, ADumpPastFourGibGetsNoRecordsPastIt) {
  const test::IdentityScene scene = test::MakeIdentityScene();
  std::string dump = scene.dump;
  test::FileDouble file(&dump);
  // Only the size passed in is large; the dump itself stays small. From here 16 bytes remain below
  // 4 GiB, while even a record with an empty name takes 25.
  const std::uint64_t claimed_size = 0xfffffff0;
  ModuleIdentityReport report;
  std::string why;
  ASSERT_TRUE(CompleteModuleIdentities(file.reader(), claimed_size, file.writer(), scene.memory.reader(),
                                       &report, &why))
      << why;
  EXPECT_EQ(report.code_views_added, 0u);
  EXPECT_EQ(report.code_ids_filled, 1u);
  // The scene's own two problems, plus one for each of the two records that the first test could
  // append.
  EXPECT_EQ(report.problem_count, 4u);
  EXPECT_NE(report.problems[0].find("too large for its CodeView record"), std::string::npos);
  ASSERT_EQ(file.writes.size(), 1u);
  // The one write lies inside the dump: it is the rewrite that stores the filled code id, with no
  // append before it.
  EXPECT_LT(file.writes[0], scene.dump.size());
}

// Cut or damaged anywhere, a dump is refused or completed, and nothing is
// written inside it but whole module records.
TEST(ModuleIdentity, DamagedDumpsAreRefusedOrCompletedInPlace) {
  const test::IdentityScene scene = test::MakeIdentityScene();
  for (std::size_t length = 0; length < scene.dump.size(); ++length) {
    std::string dump = scene.dump.substr(0, length);
    test::FileDouble file(&dump);
    ModuleIdentityReport report;
    std::string why;
    const bool ok = CompleteModuleIdentities(file.reader(), length, file.writer(), scene.memory.reader(),
                                             &report, &why);
    if (!ok) {
      EXPECT_FALSE(why.empty());
      // A refusal has to come before the first write, so a refused dump is left as it was.
      EXPECT_TRUE(file.writes.empty());
    }
    // An offset equal to |length| is an append at the end; a smaller one is the rewrite of the
    // records.
    for (const std::uint64_t offset : file.writes) EXPECT_LE(offset, length);
  }
  for (const std::uint32_t count : {kMaxIdentityModules + 1, 0xffffffffu, 7u}) {
    std::string dump = scene.dump;
    // The count is the last field before the first record, so it sits 4 bytes ahead of
    // RecordsOffset.
    std::memcpy(dump.data() + RecordsOffset(dump) - sizeof count, &count, sizeof count);
    test::FileDouble file(&dump);
    ModuleIdentityReport report;
    std::string why;
    EXPECT_FALSE(CompleteModuleIdentities(file.reader(), dump.size(), file.writer(), scene.memory.reader(),
                                          &report, &why));
    EXPECT_TRUE(file.writes.empty()) << count;
  }
}

}  // namespace
}  // namespace zq::minidump
