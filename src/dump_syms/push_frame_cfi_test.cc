// STACK CFI records for routines without unwind information, on byte
// sequences laid out as the stack probes of mingw-w64's and LLVM's run-times
// are, and on routines whose frame is not plainly pushes, which must get none.
#include "dump_syms/push_frame_cfi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::dump_syms {
namespace {

constexpr std::uint32_t kRva = 0x2000;

std::string Cfi(const std::vector<std::uint8_t>& code) {
  const std::string bytes(code.begin(), code.end());
  const PeImage image({{kRva, static_cast<std::uint32_t>(bytes.size()), bytes}});
  std::vector<CfiRecord> records;
  const std::size_t added = AddPushFrameCfi(image, {{kRva, bytes.size()}}, &records);
  EXPECT_EQ(added, records.size());
  if (records.empty()) return "";
  std::string text = "INIT " + std::to_string(records[0].size) + " " + records[0].rules;
  for (const CfiRow& row : records[0].rows) text += "\n" + std::to_string(row.address - kRva) + " " + row.rules;
  return text;
}

// ___chkstk_ms as libgcc writes it for mingw-w64: push %rcx; push %rax;
// cmp $0x1000,%rax; lea 0x18(%rsp),%rcx; jb 2f; 1: sub $0x1000,%rcx;
// orq $0,(%rcx); sub $0x1000,%rax; cmp $0x1000,%rax; ja 1b; 2: sub %rax,%rcx;
// orq $0,(%rcx); pop %rax; pop %rcx; ret; then padding.
const std::vector<std::uint8_t> kGccProbe = {
    0x51, 0x50, 0x48, 0x3d, 0x00, 0x10, 0x00, 0x00, 0x48, 0x8d, 0x4c, 0x24, 0x18, 0x72, 0x19,
    0x48, 0x81, 0xe9, 0x00, 0x10, 0x00, 0x00, 0x48, 0x83, 0x09, 0x00, 0x48, 0x2d, 0x00, 0x10,
    0x00, 0x00, 0x48, 0x3d, 0x00, 0x10, 0x00, 0x00, 0x77, 0xe7, 0x48, 0x29, 0xc1, 0x48, 0x83,
    0x09, 0x00, 0x58, 0x59, 0xc3, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};

TEST(PushFrameCfi, StackProbesAreDescribedAtEveryInstruction) {
  EXPECT_EQ(Cfi(kGccProbe),
            "INIT 60 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
            "1 .cfa: $rsp 16 + $rcx: .cfa -16 + ^\n"
            "2 .cfa: $rsp 24 + $rax: .cfa -24 + ^\n"
            "48 .cfa: $rsp 16 + $rax: $rax\n"
            "49 .cfa: $rsp 8 + $rcx: $rcx");
  // LLVM's run-time probes with test %rcx,(%rcx) and one exit.
  const std::vector<std::uint8_t> llvm_probe = {0x51, 0x50, 0x48, 0x3d, 0x00, 0x10, 0x00, 0x00, 0x48, 0x8d,
                                                0x4c, 0x24, 0x18, 0x72, 0x03, 0x48, 0x85, 0x09, 0x48, 0x29,
                                                0xc1, 0x48, 0x85, 0x09, 0x58, 0x59, 0xc3};
  EXPECT_EQ(Cfi(llvm_probe),
            "INIT 27 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
            "1 .cfa: $rsp 16 + $rcx: .cfa -16 + ^\n"
            "2 .cfa: $rsp 24 + $rax: .cfa -24 + ^\n"
            "25 .cfa: $rsp 16 + $rax: $rax\n"
            "26 .cfa: $rsp 8 + $rcx: $rcx");
  // Two exits, the second reached by a jump over the first; r12 needs REX.
  EXPECT_EQ(Cfi({0x41, 0x54, 0x85, 0xc0, 0x74, 0x03, 0x41, 0x5c, 0xc3, 0x31, 0xc0, 0x41, 0x5c, 0xc3}),
            "INIT 14 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
            "2 .cfa: $rsp 16 + $r12: .cfa -16 + ^\n"
            "8 .cfa: $rsp 8 + $r12: $r12\n"
            "9 .cfa: $rsp 16 + $r12: .cfa -16 + ^\n"
            "13 .cfa: $rsp 8 + $r12: $r12");
}

TEST(PushFrameCfi, RoutinesWhoseFrameIsNotPlainlyPushesGetNone) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> code;
  } cases[] = {
      {"no push: a leaf the walker handles", {0x31, 0xc0, 0xc3}},
      {"sub $0x20,%rsp after the push", {0x53, 0x48, 0x83, 0xec, 0x20, 0x5b, 0xc3}},
      {"mov %rax,%rsp", {0x53, 0x48, 0x89, 0xc4, 0x5b, 0xc3}},
      {"lea 0x8(%rax),%rsp", {0x53, 0x48, 0x8d, 0x60, 0x08, 0x5b, 0xc3}},
      {"pops in the wrong order", {0x51, 0x50, 0x59, 0x58, 0xc3}},
      {"a pop without its return", {0x53, 0x5b, 0x90, 0xc3}},
      {"a return with the push on the stack", {0x53, 0xc3}},
      {"a push in the body", {0x53, 0x90, 0x50, 0x58, 0x5b, 0xc3}},
      {"a jump out of the routine", {0x53, 0xe9, 0x00, 0x01, 0x00, 0x00, 0x5b, 0xc3}},
      {"an instruction the decoder does not know (syscall)", {0x53, 0x0f, 0x05, 0x5b, 0xc3}},
      {"no return at all", {0x53, 0x90, 0x90}},
      {"a push with a prefix (16 bits wide)", {0x66, 0x53, 0x5b, 0xc3}},
      {"a return with a prefix", {0x53, 0x5b, 0xf3, 0xc3}},
      {"cut inside an instruction", {0x53, 0x48, 0x81, 0xe9, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(Cfi(c.code), "") << c.what;
}

TEST(PushFrameCfi, RoutinesOutsideTheImageOrTooLongAreLeftOut) {
  const std::string bytes(kGccProbe.begin(), kGccProbe.end());
  const PeImage image({{kRva, static_cast<std::uint32_t>(bytes.size()), bytes}});
  std::vector<CfiRecord> records;
  EXPECT_EQ(AddPushFrameCfi(image, {{kRva + 0x1000, 16}, {kRva, 0x2000}, {kRva, 0}}, &records), 0u);
  EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace zq::dump_syms
