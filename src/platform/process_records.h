// The walk over a list of 64-bit process records as Windows' system process
// information query (class 5) returns it. Portable, so that its bounds
// checks are tested on every platform with made-up buffers.
#ifndef ZQ_PLATFORM_PROCESS_RECORDS_H_
#define ZQ_PLATFORM_PROCESS_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include "platform/system_memory.h"

namespace zq::platform {

// Fields of a record (SYSTEM_PROCESS_INFORMATION, 64-bit layout) that the
// walk reads, as offsets from the record's start.
inline constexpr std::size_t kRecordNextOffset = 0;          // u32; 0 for the last record
inline constexpr std::size_t kRecordPrivateWorkingSet = 8;   // u64, bytes
inline constexpr std::size_t kRecordProcessId = 80;          // u64; its low 32 bits count
inline constexpr std::size_t kRecordVirtualSize = 120;       // u64, bytes
inline constexpr std::size_t kRecordPrivateBytes = 200;      // u64 (PrivatePageCount, in bytes)
// Bytes of a record that the walk needs: up to the end of the last field read.
inline constexpr std::size_t kRecordBytesUsed = kRecordPrivateBytes + 8;

// Finds the record of |process_id| among the |length| bytes at |records|,
// starting at offset 0 and following each record's next-record offset. Its
// figures with Status::kOk, or Status::kNotFound when no record has the id.
// The walk ends at a next-record offset of 0 and at a record that does not
// lie wholly inside |length|; nothing outside |length| is read.
ProcessMemoryCounters FindProcessRecord(const void* records, std::size_t length,
                                        std::uint32_t process_id);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_PROCESS_RECORDS_H_
