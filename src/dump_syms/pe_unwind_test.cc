// STACK CFI records from x86-64 unwind codes, on images built here byte by
// byte: prologs as clang, lld and MSVC lay them out, chained and shared
// unwind information, and entries that break the format.
#include "dump_syms/pe_unwind.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace zq::dump_syms {
namespace {

constexpr std::uint32_t kBase = 0x1000;  // RVA of the one section

// One section's bytes, written at RVAs.
class ImageBytes final {
 public:
  explicit ImageBytes(std::size_t size = 0x800) : bytes_(size, '\0') {}

  void U8(std::uint32_t rva, std::uint8_t value) { bytes_.at(rva - kBase) = static_cast<char>(value); }
  void U16(std::uint32_t rva, std::uint16_t value) {
    U8(rva, value & 0xff);
    U8(rva + 1, value >> 8);
  }
  void U32(std::uint32_t rva, std::uint32_t value) {
    U16(rva, value & 0xffff);
    U16(rva + 2, value >> 16);
  }
  void Function(std::uint32_t rva, std::uint32_t begin, std::uint32_t end, std::uint32_t info) {
    U32(rva, begin);
    U32(rva + 4, end);
    U32(rva + 8, info);
  }
  // UNWIND_INFO: version and flags, prolog size, frame register and offset,
  // then the code slots as given (last prolog instruction first).
  void Info(std::uint32_t rva, std::uint8_t flags, std::uint8_t frame, std::initializer_list<std::uint16_t> slots,
            std::uint8_t version = 1) {
    U8(rva, static_cast<std::uint8_t>(version | flags << 3));
    U8(rva + 1, 0x20);
    U8(rva + 2, static_cast<std::uint8_t>(slots.size()));
    U8(rva + 3, frame);
    std::uint32_t at = rva + 4;
    for (std::uint16_t slot : slots) {
      U16(at, slot);
      at += 2;
    }
  }
  PeImage Image() const { return PeImage({{kBase, static_cast<std::uint32_t>(bytes_.size()), bytes_}}); }

 private:
  std::string bytes_;
};

// An unwind code slot: prolog offset, operation, operation info.
constexpr std::uint16_t Code(std::uint8_t offset, std::uint8_t op, std::uint8_t info) {
  return static_cast<std::uint16_t>(offset | op << 8 | info << 12);
}

std::string Text(const CfiRecord& record) {
  std::string text = "INIT " + std::to_string(record.address) + "+" + std::to_string(record.size) + " " + record.rules;
  for (const CfiRow& row : record.rows) text += "\n" + std::to_string(row.address) + " " + row.rules;
  return text;
}

TEST(PeUnwind, PrologsBecomeOneRowPerInstruction) {
  ImageBytes bytes;
  // clang and lld: push rbp; push rsi; sub rsp, 40; lea rbp, [rsp+32].
  bytes.Info(0x1200, 0, 0x25, {Code(0x0b, 3, 0), Code(0x06, 2, 4), Code(0x02, 0, 6), Code(0x01, 0, 5)});
  // MSVC: sub rsp, 0x1000; mov [rsp+0x10], rbx; movaps [rsp+0x20], xmm6.
  bytes.Info(0x1240, 0, 0, {Code(0x11, 8, 6), 2, Code(0x0c, 4, 3), 2, Code(0x07, 1, 0), 0x200});
  // A part of the first function, chained to it: its prolog has run.
  bytes.Info(0x1280, 4, 0, {});
  bytes.Function(0x1284, 0x2000, 0x203c, 0x1200);
  bytes.Function(0x1000, 0x2000, 0x203c, 0x1200);
  bytes.Function(0x100c, 0x2100, 0x2180, 0x1240);
  bytes.Function(0x1018, 0x2200, 0x2210, 0x1280);
  // Unwind information shared through a function entry (low bit set).
  bytes.Function(0x1024, 0x2300, 0x2380, 0x100c + 1);
  std::vector<CfiRecord> records;
  const PeUnwindSummary summary = AddPeUnwindCfi(bytes.Image(), 0x1000, 4 * 12, &records);
  EXPECT_EQ(summary.functions, 4u);
  EXPECT_EQ(summary.refused, 0u) << summary.first_problem;
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(Text(records[0]),
            "INIT 8192+60 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
            "8193 .cfa: $rsp 16 + $rbp: .cfa -16 + ^\n"
            "8194 .cfa: $rsp 24 + $rsi: .cfa -24 + ^\n"
            "8198 .cfa: $rsp 64 +\n"
            "8203 .cfa: $rbp 32 +");
  EXPECT_EQ(Text(records[1]),
            "INIT 8448+128 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
            "8455 .cfa: $rsp 4104 +\n"
            "8460 $rbx: .cfa -4088 + ^");
  EXPECT_EQ(Text(records[2]), "INIT 8704+16 .cfa: $rbp 32 + .ra: .cfa -8 + ^ $rbp: .cfa -16 + ^ $rsi: .cfa -24 + ^");
  EXPECT_EQ(Text(records[3]),
            "INIT 8960+128 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
            "8967 .cfa: $rsp 4104 +\n"
            "8972 $rbx: .cfa -4088 + ^");
}

TEST(PeUnwind, MalformedEntriesAreRefusedWithTheirReason) {
  const struct {
    const char* name;
    void (*build)(ImageBytes&);  // writes unwind information at 0x1200
    const char* problem;
  } cases[] = {
      {"unknown version", [](ImageBytes& b) { b.Info(0x1200, 0, 0, {}, 3); }, "unknown version 3"},
      {"unknown code", [](ImageBytes& b) { b.Info(0x1200, 0, 0, {Code(1, 11, 0)}); }, "unknown unwind code 11"},
      {"operand missing", [](ImageBytes& b) { b.Info(0x1200, 0, 0, {Code(4, 1, 1), 0x10}); }, "cut short"},
      {"codes out of order", [](ImageBytes& b) { b.Info(0x1200, 0, 0, {Code(1, 0, 3), Code(2, 0, 6)}); },
       "out of order"},
      {"trap frame", [](ImageBytes& b) { b.Info(0x1200, 0, 0, {Code(1, 10, 0)}); }, "machine frame"},
      {"frame register RSP", [](ImageBytes& b) { b.Info(0x1200, 0, 0x04, {Code(3, 3, 0)}); }, "cannot name"},
      {"codes past the image",
       [](ImageBytes& b) {
         b.U8(0x17f8, 1);
         b.U8(0x17fa, 255);
         b.Function(0x1000, 0x2000, 0x2010, 0x17f8);
       },
       "outside the image"},
      {"chained to itself", [](ImageBytes& b) { b.Info(0x1200, 4, 0, {}); b.Function(0x1204, 0x2000, 0x2010, 0x1200); },
       "longer than 32 links"},
      {"shared with itself", [](ImageBytes& b) { b.Function(0x1000, 0x2000, 0x2010, 0x1001); }, "in a loop"},
      {"ends before it begins", [](ImageBytes& b) { b.Info(0x1200, 0, 0, {}); b.Function(0x1000, 0x2010, 0x2000, 0x1200); },
       "ends before it begins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBytes bytes;
    bytes.Function(0x1000, 0x2000, 0x2010, 0x1200);
    c.build(bytes);
    std::vector<CfiRecord> records;
    const PeUnwindSummary summary = AddPeUnwindCfi(bytes.Image(), 0x1000, 12, &records);
    EXPECT_EQ(summary.functions, 0u);
    EXPECT_EQ(summary.refused, 1u);
    EXPECT_NE(summary.first_problem.find(c.problem), std::string::npos) << summary.first_problem;
    EXPECT_TRUE(records.empty());
  }
}

TEST(PeUnwind, ATableReachingPastTheImageKeepsWhatItCanRead) {
  ImageBytes bytes;
  bytes.Info(0x1200, 0, 0, {Code(1, 0, 3)});
  bytes.Function(0x17f4, 0x2000, 0x2010, 0x1200);  // the last whole entry of the section
  std::vector<CfiRecord> records;
  const PeUnwindSummary summary = AddPeUnwindCfi(bytes.Image(), 0x17f4, 0x7fffffff, &records);
  EXPECT_EQ(summary.functions, 1u);
  EXPECT_EQ(summary.refused, 1u);
  EXPECT_NE(summary.first_problem.find("exception table outside the image"), std::string::npos);
}

}  // namespace
}  // namespace zq::dump_syms
