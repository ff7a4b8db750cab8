// The crash snapshot area, which the crashed process fills: the reporter's
// reader and the minimal dump written from what it takes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "minidump/minidump_summary.h"
#include "minidump_writer/linux/minimal_dump.h"
#include "minidump_writer/linux/snapshot_area.h"
#include "protocol/crash_snapshot_area.h"

namespace zq::fuzz {
namespace {

namespace at = protocol::snapshot_offset;

std::uint32_t Load32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// A memfd holding |bytes|; -1 when none can be made.
int MemoryFile(const std::uint8_t* bytes, std::size_t size) {
  const int fd = memfd_create("crash_snapshot_fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (size > 0 && write(fd, bytes, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The input is the area's beginning, the rest of it zeros; the process and
// thread ids asked for are the input's own, so that the reader goes on past
// them.
int CrashSnapshotFuzzOne(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> area(protocol::kSnapshotAreaSize);
  std::memcpy(area.data(), data, std::min(size, area.size()));
  const int fd = MemoryFile(area.data(), area.size());
  if (fd < 0) return 0;
  std::string why;
  const auto snapshot = minidump_writer::dump::ReadCrashSnapshot(fd, Load32(&area[at::kProcessId]),
                                                                 Load32(&area[at::kThreadId]), &why, 0);
  close(fd);
  if (!snapshot) {
    ZQ_FUZZ_CHECK(!why.empty());
    return 0;
  }
  ZQ_FUZZ_CHECK(snapshot->stack.size() <= protocol::kSnapshotStackCap);
  ZQ_FUZZ_CHECK(snapshot->maps.size() <= protocol::kSnapshotMapsCap);
  ZQ_FUZZ_CHECK(snapshot->stack_address + snapshot->stack.size() <= (std::uint64_t{1} << 47));
  // The stack is the area's bytes where the header says they lie.
  ZQ_FUZZ_CHECK(std::equal(snapshot->stack.begin(), snapshot->stack.end(), area.begin() + at::kStack));

  const int out = MemoryFile(nullptr, 0);
  if (out < 0) return 0;
  ZQ_FUZZ_CHECK(minidump_writer::dump::WriteMinimalDump(out, *snapshot, 0, {}) == 0);
  const off_t length = lseek(out, 0, SEEK_END);
  std::vector<std::uint8_t> dump(static_cast<std::size_t>(std::max<off_t>(length, 0)));
  ZQ_FUZZ_CHECK(pread(out, dump.data(), dump.size(), 0) == static_cast<ssize_t>(dump.size()));
  close(out);
  // The dump reads back with the crash the area described.
  minidump::CrashSummary summary;
  ZQ_FUZZ_CHECK(minidump::ReadCrashSummary(dump, &summary, &why));
  ZQ_FUZZ_CHECK(summary.thread_id == snapshot->thread_id);
  ZQ_FUZZ_CHECK(summary.exception_code == static_cast<std::uint32_t>(snapshot->crash.signal_number));
  ZQ_FUZZ_CHECK(summary.instruction_pointer == snapshot->crash.context.rip);
  return 0;
}

}  // namespace zq::fuzz
