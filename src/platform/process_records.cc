/*
 * Searches a packed list of process records for one process id, reading fields byte by byte so
 * that neither the buffer's alignment nor the host's byte order matters.
 */
#include "platform/process_records.h"

namespace zq::platform {
namespace {

// The little-endian value of |size| bytes at |at|.
std::uint64_t LittleEndianAt(const unsigned char* at, std::size_t size) {
  std::uint64_t value = 0;
  // Goes from the last byte to the first, so the highest is shifted furthest: 34 12 00 00 (hex)
  // gives 0x1234.
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

}  // namespace

ProcessMemoryCounters FindProcessRecord(const void* records, std::size_t length,
                                        std::uint32_t process_id) {
  const auto* bytes = static_cast<const unsigned char*>(records);
  ProcessMemoryCounters counters;  // kNotFound
  std::size_t offset = 0;
  // Subtracting avoids the overflow that offset + kRecordBytesUsed could have. With 463 bytes, a
  // record at 256 has 207 left, one short of the 208 needed, and is not read.
  while (offset < length && length - offset >= kRecordBytesUsed) {
    const unsigned char* record = bytes + offset;
    if (static_cast<std::uint32_t>(LittleEndianAt(record + kRecordProcessId, 8)) == process_id) {
      counters.status = ProcessMemoryCounters::Status::kOk;
      counters.private_working_set = LittleEndianAt(record + kRecordPrivateWorkingSet, 8);
      counters.virtual_size = LittleEndianAt(record + kRecordVirtualSize, 8);
      counters.private_bytes = LittleEndianAt(record + kRecordPrivateBytes, 8);
      return counters;
    }
    const std::uint64_t next = LittleEndianAt(record + kRecordNextOffset, 4);
    // 0 ends the list; an offset reaching past |length| ends the walk too.
    if (next == 0 || next >= length - offset) break;
    // |next| is above 0 and below the bytes left, so the walk moves forward each time and must
    // end.
    offset += static_cast<std::size_t>(next);
  }
  return counters;
}

}  // namespace zq::platform
