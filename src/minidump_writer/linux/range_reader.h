// Reading many ranges of the crashed process's memory in few calls.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_RANGE_READER_H_
#define ZQ_MINIDUMP_WRITER_LINUX_RANGE_READER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zq::platform::dump {
class ProcessMemory;
}  // namespace zq::platform::dump

namespace zq::minidump_writer::dump {

// One range of the process's memory and the place its bytes go.
struct RangeRead {
  std::uint64_t address = 0;
  char* out = nullptr;
  std::size_t size = 0;
};

// Fills every range of |reads| as ProcessMemory::ReadFilled does (pages
// that cannot be read are zeros), with one process_vm_readv call for up to
// 1024 ranges; a range that such a call could not read whole is read again
// alone through |memory|, and so are the rest when the call is refused.
void ReadRangesFilled(pid_t pid, platform::dump::ProcessMemory& memory,
                      std::span<const RangeRead> reads);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_RANGE_READER_H_
