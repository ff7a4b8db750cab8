/*
 * Runs the parser against a simulated address space instead of a live process. RecordBuilder maps
 * the regions and writes a valid record with an empty list; tests then add dictionary slots and
 * list nodes, or overwrite single fields through memory(), before calling Parse. Reads outside the
 * mapped regions fail as unreadable memory would, which lets a bad pointer be tested by its value
 * alone. The cases cover the order and content of what is read, unset and overlong items, damaged
 * layouts and the exact node cap.
 */
#include "platform/crashpad_info_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zq::platform {
namespace {

// A process's memory made of separate regions; reads outside them fail.
class SimulatedMemory {
 public:
  // The whole range must lie in one region mapped beforehand with Map; Put does not create or grow
  // regions.
  void Put(std::uint64_t address, const void* data, std::size_t size) {
    auto& region = Region(address, size);
    std::memcpy(region.second.data() + (address - region.first), data, size);
  }
  void PutU64(std::uint64_t address, std::uint64_t value) { Put(address, &value, 8); }
  void PutU32(std::uint64_t address, std::uint32_t value) { Put(address, &value, 4); }
  void PutU16(std::uint64_t address, std::uint16_t value) { Put(address, &value, 2); }
  // Maps [address, address + size) as zeros.
  void Map(std::uint64_t address, std::size_t size) { regions_[address].resize(size); }

  MemoryReader Reader() {
    // The reader refers to this object rather than to a copy, so it sees later writes and must not
    // outlive the memory.
    return [this](std::uint64_t address, void* buffer, std::size_t size) {
      for (const auto& [start, bytes] : regions_) {
        // Comparing by subtraction avoids overflow in address + size. In a region of 0x1000 bytes,
        // a read at offset 0xFF0 may take 0x10 bytes but not 0x11. A read that spans two adjacent
        // regions fails as well.
        if (address >= start && address - start <= bytes.size() && size <= bytes.size() - (address - start)) {
          std::memcpy(buffer, bytes.data() + (address - start), size);
          return true;
        }
      }
      return false;
    };
  }

 private:
  std::pair<const std::uint64_t, std::vector<std::uint8_t>>& Region(std::uint64_t address, std::size_t size) {
    for (auto& region : regions_) {
      if (address >= region.first && address + size <= region.first + region.second.size()) return region;
    }
    ADD_FAILURE() << "write outside the mapped regions";
    return *regions_.begin();
  }
  std::map<std::uint64_t, std::vector<std::uint8_t>> regions_;
};

// The regions must not overlap: the 0x10000 bytes mapped at kNodes end exactly where kTexts
// starts.
constexpr std::uint64_t kRecord = 0x10000;
constexpr std::uint64_t kDictionary = 0x20000;
constexpr std::uint64_t kList = 0x30000;
constexpr std::uint64_t kNodes = 0x40000;
constexpr std::uint64_t kTexts = 0x50000;

// A module's record, dictionary and list laid out as a client lays them out.
class RecordBuilder {
 public:
  RecordBuilder() {
    memory_.Map(kRecord, 0x1000);
    memory_.Map(kDictionary, kSimpleDictionaryEntries * 2 * kSimpleSlotSize);
    memory_.Map(kList, 0x1000);
    memory_.Map(kNodes, 0x10000);
    memory_.Map(kTexts, 0x10000);
    memory_.PutU32(kRecord, kCrashpadInfoSignature);
    // Above kInfoMinimumSize (0x38), so each successful parse also shows that a larger record is
    // accepted.
    memory_.PutU32(kRecord + 4, 0x40);
    memory_.PutU32(kRecord + 8, kCrashpadInfoVersion);
    memory_.PutU64(kRecord + kInfoSimpleDictionaryOffset, kDictionary);
    memory_.PutU64(kRecord + kInfoAnnotationListOffset, kList);
    // Empty list: the head sentinel (at kList + 8) points at the tail.
    memory_.PutU64(kList, kList + 0x100);
    // The list is empty because the head's next equals the tail address. Nothing is written at the
    // tail, since the parser compares that address and does not read it.
    memory_.PutU64(kList + 8, kList + 0x100);
  }

  // Writes no terminators: the region was mapped as zeros, so a text shorter than its slot ends by
  // itself, and one of exactly kSimpleSlotSize bytes has none.
  void Simple(std::size_t slot, std::string_view key, std::string_view value) {
    const std::uint64_t at = kDictionary + slot * 2 * kSimpleSlotSize;
    memory_.Put(at, key.data(), key.size());
    memory_.Put(at + kSimpleSlotSize, value.data(), value.size());
  }

  // Adds a node at the front of the list (the newest first); returns its address.
  std::uint64_t Object(std::string_view name, std::uint16_t type, std::string_view value) {
    // Nodes lie 32 bytes apart in order of creation, while the links run from the newest back to
    // the oldest, so list order is the reverse of address order.
    const std::uint64_t node = kNodes + nodes_++ * kAnnotationNodeSize;
    const std::uint64_t name_at = Text(name, true);
    const std::uint64_t value_at = Text(value, false);
    std::uint64_t head_next = 0;
    // The old first node (or the tail) becomes this node's next before the head is pointed at the
    // node; in the other order the rest of the list would be lost.
    memory_.Reader()(kList + 8, &head_next, 8);
    memory_.PutU64(node, head_next);
    memory_.PutU64(node + 8, name_at);
    memory_.PutU64(node + 0x10, value_at);
    // An empty value gives size 0, which the parser takes as an annotation that is not set.
    memory_.PutU32(node + 0x18, static_cast<std::uint32_t>(value.size()));
    memory_.PutU16(node + 0x1C, type);
    memory_.PutU64(kList + 8, node);
    return node;
  }

  SimulatedMemory& memory() { return memory_; }

  bool Parse(ModuleAnnotations* out, std::string* error) {
    return ParseCrashpadInfo(memory_.Reader(), kRecord, out, error);
  }

 private:
  // Texts are packed one after another. A terminated one only reserves an extra byte, already
  // zero; an unterminated value is followed directly by the next text, so reading past its size
  // would show in the result.
  std::uint64_t Text(std::string_view text, bool terminated) {
    const std::uint64_t at = kTexts + texts_;
    if (!text.empty()) memory_.Put(at, text.data(), text.size());
    texts_ += text.size() + (terminated ? 1 : 0);
    return at;
  }

  SimulatedMemory memory_;
  std::size_t nodes_ = 0;
  std::size_t texts_ = 0;
};

TEST(CrashpadInfoParser, ReadsDictionaryAndList_InListOrder) {
  RecordBuilder builder;
  builder.Simple(0, "a", "1");
  // Slots 1 and 2 stay empty, so finding this entry shows that the scan passes over gaps.
  builder.Simple(3, "b", std::string(kSimpleSlotSize, 'v'));  // no terminator: the slot's end
  builder.Simple(4, "a", "second");                           // the first entry of a key counts
  // The key's first byte is zero but its second is not: the first byte alone decides that the slot
  // is unused.
  builder.Simple(5, std::string_view("\0x", 2), "skipped");
  builder.Object("old", 1, "o");
  // The zero byte at the start shows that a value is taken by its size and not cut as text.
  builder.Object("bin", 2, std::string_view("\0\1", 2));
  builder.Object("new", 1, "n");
  ModuleAnnotations out;
  std::string error;
  ASSERT_TRUE(builder.Parse(&out, &error)) << error;
  EXPECT_EQ(out.simple, (std::map<std::string, std::string>{{"a", "1"}, {"b", std::string(256, 'v')}}));
  ASSERT_EQ(out.objects.size(), 3u);
  // Added last, so it comes first.
  EXPECT_EQ(out.objects[0].name, "new");
  EXPECT_EQ(out.objects[1].type, 2);
  EXPECT_EQ(out.objects[1].value, std::string("\0\1", 2));
  EXPECT_EQ(out.objects[2].name, "old");
}

TEST(CrashpadInfoParser, UnsetValueSkipped_NoListOrDictionary) {
  RecordBuilder builder;
  // The node is still linked into the list, so the parser has to step over it to reach the tail.
  builder.Object("unset", 1, "");
  ModuleAnnotations out;
  std::string error;
  ASSERT_TRUE(builder.Parse(&out, &error)) << error;
  EXPECT_TRUE(out.objects.empty());
  // Null pointers in a valid record mean that the module has no dictionary and no list, and the
  // parse succeeds with nothing read.
  builder.memory().PutU64(kRecord + kInfoSimpleDictionaryOffset, 0);
  builder.memory().PutU64(kRecord + kInfoAnnotationListOffset, 0);
  ModuleAnnotations none;
  EXPECT_TRUE(builder.Parse(&none, &error));
  EXPECT_TRUE(none.simple.empty() && none.objects.empty());
}

TEST(CrashpadInfoParser, LongNameCut) {
  RecordBuilder builder;
  // Longer than the 256-byte cap, so the terminator at byte 300 is never reached.
  builder.Object(std::string(300, 'n'), 1, "v");
  ModuleAnnotations out;
  std::string error;
  ASSERT_TRUE(builder.Parse(&out, &error)) << error;
  EXPECT_EQ(out.objects.at(0).name, std::string(kMaxAnnotationNameSize, 'n'));
}

// Each hostile layout ends the module's reading with a reason.
TEST(CrashpadInfoParser, HostileMemory_Fails) {
  // The lambdas capture nothing, so they convert to this plain function pointer; |node| is the
  // address of the list's only node.
  struct Case {
    const char* what;
    void (*spoil)(RecordBuilder&, std::uint64_t node);
  };
  // Each entry damages one field of an otherwise valid layout. The dictionary moved to 0x20100
  // starts in mapped memory, but its 0x8000 bytes run 0x100 past the region's end, so this covers
  // a partly readable table. In the cycle the node is its own next, and is caught on the second
  // visit.
  const Case cases[] = {
      {"bad signature", [](RecordBuilder& b, std::uint64_t) { b.memory().PutU32(kRecord, 0x12345678); }},
      {"bad version", [](RecordBuilder& b, std::uint64_t) { b.memory().PutU32(kRecord + 8, 2); }},
      {"record too small", [](RecordBuilder& b, std::uint64_t) { b.memory().PutU32(kRecord + 4, 8); }},
      {"cycle", [](RecordBuilder& b, std::uint64_t node) { b.memory().PutU64(node, node); }},
      {"huge value", [](RecordBuilder& b, std::uint64_t node) { b.memory().PutU32(node + 0x18, 0xFFFFFFFF); }},
      {"value just over the cap",
       [](RecordBuilder& b, std::uint64_t node) { b.memory().PutU32(node + 0x18, kMaxAnnotationValueSize + 1); }},
      {"unmapped value", [](RecordBuilder& b, std::uint64_t node) { b.memory().PutU64(node + 0x10, 0xdead0000); }},
      {"unmapped name", [](RecordBuilder& b, std::uint64_t node) { b.memory().PutU64(node + 8, 0xdead0000); }},
      {"unmapped node", [](RecordBuilder& b, std::uint64_t node) { b.memory().PutU64(node, 0xdead0000); }},
      {"unmapped dictionary",
       [](RecordBuilder& b, std::uint64_t) { b.memory().PutU64(kRecord + kInfoSimpleDictionaryOffset, 0x20100); }},
      {"unmapped list",
       [](RecordBuilder& b, std::uint64_t) { b.memory().PutU64(kRecord + kInfoAnnotationListOffset, 0xdead0000); }},
  };
  for (const Case& c : cases) {
    // A fresh layout for each case keeps the damage of one from hiding that of the next.
    RecordBuilder builder;
    builder.Simple(0, "k", "v");
    const std::uint64_t node = builder.Object("name", 1, "value");
    c.spoil(builder, node);
    ModuleAnnotations out;
    std::string error;
    EXPECT_FALSE(builder.Parse(&out, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  ModuleAnnotations out;
  std::string error;
  // With nothing mapped, the first read of the record fails. The temporary memory lives until the
  // end of the full expression, so the reader stays valid during the call.
  EXPECT_FALSE(ParseCrashpadInfo(SimulatedMemory().Reader(), kRecord, &out, &error));
}

TEST(CrashpadInfoParser, ListLongerThanCap_Fails) {
  RecordBuilder builder;
  // Exactly at the cap, which must still succeed; one more node, added below, must not.
  for (std::size_t i = 0; i < kMaxAnnotationNodes; ++i) builder.Object("k", 1, "v");
  ModuleAnnotations out;
  std::string error;
  ASSERT_TRUE(builder.Parse(&out, &error)) << error;
  EXPECT_EQ(out.objects.size(), kMaxAnnotationNodes);
  builder.Object("k", 1, "v");
  EXPECT_FALSE(builder.Parse(&out, &error));
}

}  // namespace
}  // namespace zq::platform
