#include "minidump_writer/linux/range_reader.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/linux/process_memory.h"

namespace zq::minidump_writer::dump {
namespace {

// iovec entries a call takes (the kernel's UIO_MAXIOV).
constexpr std::size_t kMaxRanges = 1024;
// Bytes a call asks for at most, far from the kernel's SSIZE_MAX.
constexpr std::size_t kMaxCallBytes = std::size_t{1} << 30;

}  // namespace

void ReadRangesFilled(pid_t pid, platform::dump::ProcessMemory& memory,
                      std::span<const RangeRead> reads) {
  iovec local[kMaxRanges];
  iovec remote[kMaxRanges];
  std::size_t next = 0;
  while (next < reads.size()) {
    std::size_t count = 0, bytes = 0;
    for (std::size_t i = next; i < reads.size() && count < kMaxRanges; ++i, ++count) {
      const RangeRead& read = reads[i];
      // A range that wraps past the address space's end, or a call grown
      // too large, is left to the next call or to the reader alone.
      if (read.size > kMaxCallBytes - bytes ||
          read.address > std::numeric_limits<std::uint64_t>::max() - read.size)
        break;
      local[count] = {read.out, read.size};
      remote[count] = {reinterpret_cast<void*>(static_cast<std::uintptr_t>(read.address)), read.size};
      bytes += read.size;
    }
    ssize_t got = -1;
    if (count > 0) {
      do {
        got = process_vm_readv(pid, local, count, remote, count, 0);
      } while (got < 0 && errno == EINTR);
    }
    // The ranges read whole go; the one the call stopped in (or, when the
    // call failed or took none, the first) is read alone, pages it cannot
    // read as zeros.
    std::size_t done = got > 0 ? static_cast<std::size_t>(got) : 0;
    const std::size_t end = next + count;
    while (next < end && done >= reads[next].size) {
      done -= reads[next].size;
      ++next;
    }
    if (next < reads.size() && (next < end || count == 0)) {
      memory.ReadFilled(reads[next].address, reads[next].out, reads[next].size);
      ++next;
    }
  }
}

}  // namespace zq::minidump_writer::dump
