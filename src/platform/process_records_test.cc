// The walk over process records, with made-up record lists.
#include "platform/process_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zq::platform {
namespace {

constexpr std::size_t kRecordSize = 256;  // a record without thread entries

// A record list built byte by byte, little-endian.
class RecordList {
 public:
  // Appends a record of |size| bytes; returns its offset.
  std::size_t Add(std::uint64_t process_id, std::uint64_t working_set, std::uint64_t virtual_size,
                  std::uint64_t private_bytes, std::size_t size = kRecordSize) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + size, 0xEE);
    Put(at + kRecordNextOffset, 0, 4);
    Put(at + kRecordPrivateWorkingSet, working_set, 8);
    Put(at + kRecordProcessId, process_id, 8);
    Put(at + kRecordVirtualSize, virtual_size, 8);
    Put(at + kRecordPrivateBytes, private_bytes, 8);
    return at;
  }
  // Sets the next-record offset of the record at |at|.
  void Link(std::size_t at, std::uint32_t next) { Put(at + kRecordNextOffset, next, 4); }
  // Links every record to the one after it; the last keeps 0.
  void LinkAll(const std::vector<std::size_t>& offsets) {
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      Link(offsets[i], static_cast<std::uint32_t>(offsets[i + 1] - offsets[i]));
    }
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  void Put(std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes_[at + i] = static_cast<unsigned char>(value >> (8 * i));
  }
  std::vector<unsigned char> bytes_;
};

ProcessMemoryCounters Find(const RecordList& list, std::uint32_t id, std::size_t length) {
  // A copy of exactly |length| bytes, so that a read past it is a read past
  // the allocation, which the sanitizer build reports.
  const std::vector<unsigned char> copy(list.bytes().begin(), list.bytes().begin() + length);
  return FindProcessRecord(copy.data(), copy.size(), id);
}

ProcessMemoryCounters Find(const RecordList& list, std::uint32_t id) {
  return Find(list, id, list.bytes().size());
}

TEST(ProcessRecords, FindsEachRecordOfList) {
  RecordList list;
  const std::vector<std::size_t> offsets = {list.Add(4, 10, 11, 12), list.Add(8, 20, 21, 22),
                                            list.Add(12, 30, 31, 32, kRecordSize + 72)};
  list.LinkAll(offsets);
  for (std::uint32_t id : {4u, 8u, 12u}) {
    const ProcessMemoryCounters found = Find(list, id);
    ASSERT_EQ(found.status, ProcessMemoryCounters::Status::kOk) << id;
    const std::uint64_t base = id / 4 * 10;
    EXPECT_EQ(found.private_working_set, base) << id;
    EXPECT_EQ(found.virtual_size, base + 1) << id;
    EXPECT_EQ(found.private_bytes, base + 2) << id;
  }
  EXPECT_EQ(Find(list, 16).status, ProcessMemoryCounters::Status::kNotFound);
}

TEST(ProcessRecords, ComparesLowBitsOfProcessId) {
  RecordList list;
  list.Add(0x500000007ull, 1, 2, 3);
  EXPECT_EQ(Find(list, 7).status, ProcessMemoryCounters::Status::kOk);
  EXPECT_EQ(Find(list, 5).status, ProcessMemoryCounters::Status::kNotFound);
}

TEST(ProcessRecords, WalkEndsWhereListEnds) {
  struct Case {
    const char* what;
    std::uint32_t first_next;  // next-record offset of the first record
    std::size_t length;        // bytes handed to the walk
  };
  const Case cases[] = {
      {"first record is the last", 0, 2 * kRecordSize},
      {"next offset beyond the length", 4 * kRecordSize, 2 * kRecordSize},
      {"next offset equal to the length", 2 * kRecordSize, 2 * kRecordSize},
      {"next record cut by the length", kRecordSize, kRecordSize + kRecordBytesUsed - 1},
      {"next record starts at the length", kRecordSize, kRecordSize},
      {"largest next offset", 0xFFFFFFFFu, 2 * kRecordSize},
      {"no whole record", kRecordSize, kRecordBytesUsed - 1},
  };
  for (const Case& c : cases) {
    RecordList list;
    const std::size_t first = list.Add(c.length < kRecordBytesUsed ? 9 : 1, 1, 1, 1);
    list.Add(9, 1, 1, 1);
    list.Link(first, c.first_next);
    EXPECT_EQ(Find(list, 9, c.length).status, ProcessMemoryCounters::Status::kNotFound) << c.what;
  }
}

TEST(ProcessRecords, RecordJustInsideLengthIsRead) {
  RecordList list;
  list.Link(list.Add(1, 1, 1, 1), kRecordSize);
  list.Add(9, 5, 6, 7);
  const ProcessMemoryCounters found = Find(list, 9, kRecordSize + kRecordBytesUsed);
  ASSERT_EQ(found.status, ProcessMemoryCounters::Status::kOk);
  EXPECT_EQ(found.private_bytes, 7u);
}

TEST(ProcessRecords, EmptyListFindsNothing) {
  EXPECT_EQ(FindProcessRecord(nullptr, 0, 0).status, ProcessMemoryCounters::Status::kNotFound);
}

}  // namespace
}  // namespace zq::platform
