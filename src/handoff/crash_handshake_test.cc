/*
 * Checks both hand-off decoders and the handle reader against literal inputs. The argument rows
 * show which deviations the scan accepts and which end it, and the block test fills its bytes so
 * that each decoded value reveals its own offset.
 */
#include "handoff/crash_handshake.h"

#include <gtest/gtest.h>

#include <array>

namespace zq {
namespace {

TEST(CrashHandshake, ArgumentHandoffNeedsFiveFields) {
  struct Case {
    std::string_view argument0;
    // nullopt marks a text that must be refused. Elsewhere the braces follow the member order of
    // CrashHandshake: process id, thread id, process handle, event handle, exception pointers.
    std::optional<CrashHandshake> expected;
  } cases[] = {
      {"/crash:1234:5678:1a4:0x1b8:7ffe0000", CrashHandshake{1234, 5678, 0x1a4, 0x1b8, 0x7ffe0000}},
      {"/crash:1:2:3:4:5 trailing text", CrashHandshake{1, 2, 3, 4, 5}},
      {"/crash:1:2:3:4:5:6", CrashHandshake{1, 2, 3, 4, 5}},
      {"/crash: 7:8:FFFFFFFFFFFFFFFF:a:B", CrashHandshake{7, 8, ~0ull, 10, 11}},
      {"/crash:-1:2:3:4:5", CrashHandshake{0xFFFFFFFFu, 2, 3, 4, 5}},
      {"/crash:1:2:3:4", std::nullopt},
      {"/crash:1:2:3:4:", std::nullopt},
      {"/crash:1:2:3:4:zz", std::nullopt},
      {"/crash:1 :2:3:4:5", std::nullopt},  // no blank before a literal colon
      {"/crash:x:2:3:4:5", std::nullopt},
      {"/crash:", std::nullopt},
      {"/Crash:1:2:3:4:5", std::nullopt},
      {"crash:1:2:3:4:5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseArgumentHandoff(c.argument0);
    // ASSERT_EQ leaves the test on a mismatch, so past the next line both optionals hold a value
    // and can be dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.argument0;
    if (!got) continue;
    EXPECT_EQ(got->process_id, c.expected->process_id) << c.argument0;
    EXPECT_EQ(got->thread_id, c.expected->thread_id) << c.argument0;
    EXPECT_EQ(got->process_handle, c.expected->process_handle) << c.argument0;
    EXPECT_EQ(got->event_handle, c.expected->event_handle) << c.argument0;
    EXPECT_EQ(got->exception_pointers, c.expected->exception_pointers) << c.argument0;
  }
}

TEST(CrashHandshake, HandleTextScansAsPointer) {
  EXPECT_EQ(ParseHandleText("1f4"), 0x1f4u);
  EXPECT_EQ(ParseHandleText("0x0000000000000abc"), 0xabcu);
  // Here the '0' is read as a digit and the 'x' is left over; the two texts below hold no leading
  // digit and get their 0 from value_or.
  EXPECT_EQ(ParseHandleText("0x"), 0u);
  EXPECT_EQ(ParseHandleText(""), 0u);
  EXPECT_EQ(ParseHandleText("handle"), 0u);
}

TEST(CrashHandshake, BlockIsLittleEndianAtFixedOffsets) {
  std::array<std::uint8_t, 56> bytes{};
  // Byte i holds i + 1, so the lowest byte of a value less 1 is its offset: 0x09 for the event
  // handle means offset 8, and 0x19 for the process id means 24.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  const CrashHandshakeBlock block = ReadHandshakeBlock(bytes);
  EXPECT_EQ(block.handshake.event_handle, 0x100F0E0D0C0B0A09u);
  EXPECT_EQ(block.handshake.process_handle, 0x1817161514131211u);
  EXPECT_EQ(block.handshake.process_id, 0x1C1B1A19u);
  EXPECT_EQ(block.handshake.thread_id, 0x201F1E1Du);
  EXPECT_EQ(block.handshake.exception_pointers, 0x2827262524232221u);
  EXPECT_EQ(block.crash_info_address, 0x302F2E2D2C2B2A29u);
  EXPECT_EQ(block.crash_info_length, 0x3837363534333231u);
}

}  // namespace
}  // namespace zq
