/*
 * Checks the parsing and arithmetic on literal inputs, and the block read on a handle that names
 * no process, so no crashed process is needed.
 */
#include "crashreport/crashed_process.h"

#include <gtest/gtest.h>

#include <limits>

namespace zq {
namespace {

TEST(ProcessInspection, ProcessTypeFromCommandLine) {
  struct Case {
    std::string_view command_line;
    std::string type;
  } cases[] = {
      {"app --type=renderer --lang=en", "renderer"},
      {"app --type=utility --utility-sub-type=network.mojom.NetworkService --lang=en",
       "network.mojom.NetworkService"},
      {"app --type=utility", ""},
      {"app --type=utility --splash", "splash"},
      {"app --splash", "splash"},
      {"app", ""},
      {"", ""},
      {"--splas", ""},
      {"app --type renderer", "renderer"},
      {"app --typeface=x", "ace=x"},
      {"app --type=gpu-process   --lang=en", "gpu-process"},
      {"app --type=", ""},
      {"app --type", ""},
      {"app --type=  ", ""},
      {"app --type=\ta\" ", "\ta\""},
      {"app --type--x", ""},
      {"app --type\xC3\xA9renderer", "renderer"},  // the skipped character is a whole code point
  };
  // The table goes through ProcessTypeOfCommandLine, so "utility" rows exercise two lookups: with
  // "--splash" and no sub-type, the second lookup falls back to "splash".
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessTypeOfCommandLine(c.command_line), c.type) << c.command_line;
  }
}

TEST(ProcessInspection, AgeArithmeticSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(ProcessAgeFromTimes(0, 5), 5);
  EXPECT_EQ(ProcessAgeFromTimes(100, 50), 40);  // 100 units of 100 ns are 10 us
  // Here the difference still fits in 64 bits, so it comes back exact; with -1000 on the next line
  // it would fall below the minimum and is clamped.
  EXPECT_EQ(ProcessAgeFromTimes(~std::uint64_t{0}, 1000), 1000 - kMax);
  EXPECT_EQ(ProcessAgeFromTimes(~std::uint64_t{0}, -1000), kMin);
  EXPECT_EQ(ProcessAgeFromTimes(0, kMax), kMax);
  EXPECT_EQ(ProcessAgeFromTimes(0, -1), -1);
}

TEST(ProcessInspection, BlockReadsRefuseEmptyAndOversizedRequests) {
  // None of these may touch the (invalid) process.
  EXPECT_EQ(ReadProcessBlock(0x7ffffff0, 0, 10), "");
  EXPECT_EQ(ReadProcessBlock(0x7ffffff0, 0x1000, 0), "");
  // One byte past the limit is the smallest length refused for its size.
  EXPECT_EQ(ReadProcessBlock(0x7ffffff0, 0x1000, kMaxProcessBlockBytes + 1), "");
  EXPECT_EQ(ReadProcessBlock(0x7ffffff0, 0x1000, ~std::uint64_t{0}), "");
  // This request passes the address and length checks, so its empty result comes from the failed
  // read.
  EXPECT_EQ(ReadProcessBlock(0x7ffffff0, 0x1000, 16), "") << "an invalid handle reads nothing";
}

}  // namespace
}  // namespace zq
