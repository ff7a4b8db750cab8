// Debug and code ids in the forms stack walkers and symbol servers look
// modules up by; the answers are those of Breakpad's own dump_syms and of
// llvm-readobj for the same files.
#include "dump_syms/module_id.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zq::dump_syms {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(ModuleId, ElfIdsFromTheBuildId) {
  const struct {
    const char* build_id;
    const char* debug_id;
    const char* code_id;
  } cases[] = {
      // Breakpad's dump_syms on a build of zq_crash_demo and on Debian 12's libc.so.6.
      {"78ee9e53de632fe821f7742314f8c58dbb65a71e", "539EEE7863DEE82F21F7742314F8C58D0",
       "78EE9E53DE632FE821F7742314F8C58DBB65A71E"},
      {"f87f3a7b85ecfce76226e7540bdc6dff59f799d7", "7B3A7FF8EC85E7FC6226E7540BDC6DFF0",
       "F87F3A7B85ECFCE76226E7540BDC6DFF59F799D7"},
      // Shorter than a GUID: padded with zeros.
      {"0102030405060708", "040302010605080700000000000000000", "0102030405060708"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build_id);
    EXPECT_EQ(ElfDebugId(Bytes(c.build_id)), c.debug_id);
    EXPECT_EQ(ElfCodeId(Bytes(c.build_id)), c.code_id);
  }
}

TEST(ModuleId, ElfIdWithoutBuildIdFoldsTheFirstPageOfCode) {
  std::vector<std::uint8_t> text(5000, 0);
  text[0] = 0x11;
  text[16] = 0x01;   // folds onto byte 0: 0x10
  text[4100] = 0xff; // past the first page: ignored
  EXPECT_EQ(ElfTextHashDebugId(text), "00000010000000000000000000000000" "0");
}

TEST(ModuleId, PeIdsFromTheCodeViewRecordAndHeaders) {
  // llvm-readobj-14 --coff-debug-directory: PDBGUID (25 36 2C 39 39 89 0F 87 4C 4C 44 20 50 44 42 2E).
  std::array<std::uint8_t, 16> fixed{};
  std::copy_n(Bytes("25362c3939890f874c4c44205044422e").begin(), 16, fixed.begin());
  EXPECT_EQ(PeDebugId(fixed, 1), "392C36258939870F4C4C44205044422E1");
  EXPECT_EQ(PeDebugId(fixed, 0x1a), "392C36258939870F4C4C44205044422E1a");
  EXPECT_EQ(PeCodeId(0x6B21ED54, 0x3c000), "6B21ED543c000");
  EXPECT_EQ(PeCodeId(0x1, 0x1000), "000000011000");
}

TEST(ModuleId, BaseNameTakesEitherSeparator) {
  EXPECT_EQ(BaseName("C:\\build\\out\\app.pdb"), "app.pdb");
  EXPECT_EQ(BaseName("/tmp/pe/app.pdb"), "app.pdb");
  EXPECT_EQ(BaseName("app.pdb"), "app.pdb");
  EXPECT_EQ(BaseName("dir/"), "");
}

}  // namespace
}  // namespace zq::dump_syms
