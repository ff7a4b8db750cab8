/*
 * Turns the file behind a descriptor into a checked CrashSnapshot, or into a reason for refusing
 * it. ReadCrashSnapshot checks the file's kind and size, polls the state word, then copies the
 * whole area and decodes only that copy, so a value that passed a check cannot change before it is
 * used. Load decodes the numbers and Section bounds the parts of variable length. The sections are
 * views into the copy, which dies on return, so the stack and maps are copied once more into the
 * result.
 */
#include "minidump_writer/linux/snapshot_area.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "protocol/crash_snapshot_area.h"

namespace zq::minidump_writer::dump {
namespace {

namespace at = protocol::snapshot_offset;

// Little-endian, built from the last byte down: the bytes 34 12 with |size| 2 give 0x12, then
// 0x1234.
std::uint64_t Load(const std::uint8_t* bytes, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The section at |offset| of |length| bytes, when it fits in its room
// (up to |next|).
std::optional<std::span<const std::uint8_t>> Section(const std::uint8_t* area, std::size_t offset, std::size_t next,
                                                     std::uint64_t length) {
  // Compared with the room, not as offset + length, because a huge length would wrap that sum and
  // pass. |offset| must not exceed |next|.
  if (length > next - offset) return std::nullopt;
  return std::span<const std::uint8_t>(area + offset, static_cast<std::size_t>(length));
}

// Waits until the area's state says complete, |wait_ms| at most.
void WaitForCompletion(int fd, int wait_ms) {
  // Counts sleeps of at least 1 ms, not clock time, so the real wait can run somewhat over
  // |wait_ms|.
  for (int waited = 0; waited < wait_ms; ++waited) {
    std::uint8_t word[8];
    // A failed or short read ends the wait too; the caller's full read then decides.
    if (pread(fd, word, sizeof word, at::kState) != static_cast<ssize_t>(sizeof word) ||
        Load(word, 8) == protocol::kSnapshotComplete)
      return;
    usleep(1000);
  }
}

}  // namespace

std::optional<CrashSnapshot> ReadCrashSnapshot(int fd, std::uint32_t process_id, std::uint32_t thread_id,
                                               std::string* why, int wait_ms) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *why = "no crash snapshot area (" + std::string(std::strerror(errno)) + ")";
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != protocol::kSnapshotAreaSize) {
    *why = "the crash snapshot area is no file of its size";
    return std::nullopt;
  }
  WaitForCompletion(fd, wait_ms);
  const std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[protocol::kSnapshotAreaSize]);
  if (!copy) {
    *why = "no memory for the crash snapshot";
    return std::nullopt;
  }
  std::size_t done = 0;
  // pread may return less than asked for. A file that shrank after fstat gives 0 here, and the
  // incomplete count is refused below.
  while (done < protocol::kSnapshotAreaSize) {
    const ssize_t got = pread(fd, copy.get() + done, protocol::kSnapshotAreaSize - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  const std::uint8_t* area = copy.get();
  if (done != protocol::kSnapshotAreaSize || Load(area + at::kMagic, 8) != protocol::kSnapshotMagic) {
    *why = "the crash snapshot area cannot be read or is not one";
    return std::nullopt;
  }
  // Needed after the wait, which returns without a result when its time runs out.
  if (Load(area + at::kState, 8) != protocol::kSnapshotComplete) {
    *why = "the crashed process left its crash snapshot incomplete";
    return std::nullopt;
  }
  CrashSnapshot snapshot;
  snapshot.process_id = static_cast<std::uint32_t>(Load(area + at::kProcessId, 4));
  snapshot.thread_id = static_cast<std::uint32_t>(Load(area + at::kThreadId, 4));
  if (snapshot.process_id != process_id || snapshot.thread_id != thread_id) {
    *why = "the crash snapshot is of another process or thread";
    return std::nullopt;
  }
  snapshot.entry = Load(area + at::kEntry, 8);
  // Each section's room ends where the next one starts, so these pairs must follow the order of
  // the offsets.
  const auto siginfo = Section(area, at::kSiginfo, at::kContext, Load(area + at::kSiginfoLength, 8));
  const auto context = Section(area, at::kContext, at::kFpState, Load(area + at::kContextLength, 8));
  const auto fp = Section(area, at::kFpState, at::kStack, Load(area + at::kFpStateLength, 8));
  const auto stack = Section(area, at::kStack, at::kMaps, Load(area + at::kStackLength, 8));
  const auto maps = Section(area, at::kMaps, protocol::kSnapshotAreaSize, Load(area + at::kMapsLength, 8));
  if (!siginfo || !context || !fp || !stack || !maps) {
    *why = "a length of the crash snapshot passes its section";
    return std::nullopt;
  }
  const std::optional<CrashSignal> crash = CrashSignalFromFrame(*siginfo, *context, *fp);
  if (!crash) {
    *why = "the crash snapshot holds no crash signal";
    return std::nullopt;
  }
  snapshot.crash = *crash;
  snapshot.stack_address = Load(area + at::kStackAddress, 8);
  // x86-64 user addresses end below 2^47.
  constexpr std::uint64_t kUserSpaceEnd = std::uint64_t{1} << 47;
  // The first test keeps the subtraction from wrapping. A 256-byte stack at 2^47 - 16 has only 16
  // bytes of room and is refused.
  if (snapshot.stack_address >= kUserSpaceEnd || stack->size() > kUserSpaceEnd - snapshot.stack_address) {
    *why = "the crash snapshot's stack lies outside the address space";
    return std::nullopt;
  }
  snapshot.stack.assign(stack->begin(), stack->end());
  snapshot.maps.assign(reinterpret_cast<const char*>(maps->data()), maps->size());
  return snapshot;
}

}  // namespace zq::minidump_writer::dump
