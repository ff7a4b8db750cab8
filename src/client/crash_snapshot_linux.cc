#include "crash_snapshot_linux.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "crash_handler_linux.h"
#include "protocol/crash_snapshot_area.h"

namespace zq::client {
namespace {

namespace at = protocol::snapshot_offset;

// The process's area: made once, kept for later installs of the same
// process (it is a few hundred KiB of mostly untouched pages).
struct Area {
  pid_t owner = 0;
  int fd = -1;
  std::uint8_t* data = nullptr;
};
Area g_area;

// Below the stack pointer the System V ABI's red zone may hold live data.
constexpr std::uint64_t kRedZone = 128;

void Store(std::uint8_t* out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A copy that no sanitizer sees: memcpy may be intercepted, and a stack
// copy reads the poisoned red zones of instrumented frames.
void CopyBytes(std::uint8_t* out, const void* in, std::size_t size) {
  const void* from = in;
  asm volatile("rep movsb" : "+D"(out), "+S"(from), "+c"(size) : : "memory");
}

// Reads /proc/self/maps into |out| (at most |cap| bytes, cut after its last
// whole line); returns the length.
std::size_t ReadMaps(std::uint8_t* out, std::size_t cap) {
  const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::size_t length = 0;
  while (length < cap) {
    const long got = syscall(SYS_read, fd, out + length, cap - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  syscall(SYS_close, fd);
  while (length > 0 && out[length - 1] != '\n') --length;
  return length;
}

// Parses the hex number at |text| up to |end|; moves |text| past it.
std::uint64_t ParseHex(const std::uint8_t*& text, const std::uint8_t* end) {
  std::uint64_t value = 0;
  for (; text < end; ++text) {
    const std::uint8_t c = *text;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Moves |text| past the next field of a maps line and the blanks after it.
void SkipField(const std::uint8_t*& text, const std::uint8_t* end) {
  while (text < end && *text != ' ' && *text != '\n') ++text;
  while (text < end && *text == ' ') ++text;
}

// The mapping of |maps| holding |address| when it is private anonymous
// memory that can be read and written (what a thread's stack is; a file's
// mapping could fault past the file's end): true with its bounds.
bool FindStackMapping(const std::uint8_t* maps, std::size_t length, std::uint64_t address, std::uint64_t* start,
                      std::uint64_t* end) {
  const std::uint8_t* line = maps;
  const std::uint8_t* const stop = maps + length;
  while (line < stop) {
    const std::uint8_t* cursor = line;
    const std::uint64_t low = ParseHex(cursor, stop);
    if (cursor < stop && *cursor == '-') ++cursor;
    const std::uint64_t high = ParseHex(cursor, stop);
    if (address >= low && address < high) {
      if (cursor + 5 > stop) return false;
      const bool private_rw = cursor[1] == 'r' && cursor[2] == 'w' && cursor[4] == 'p';
      ++cursor;
      for (int field = 0; field < 3; ++field) SkipField(cursor, stop);  // perms, offset, device
      const bool anonymous =
          cursor < stop && *cursor == '0' && (cursor + 1 >= stop || cursor[1] == ' ' || cursor[1] == '\n');
      if (!private_rw || !anonymous) return false;
      *start = low;
      *end = high;
      return true;
    }
    while (line < stop && *line != '\n') ++line;
    ++line;
  }
  return false;
}

}  // namespace

void PrepareSnapshotArea(CrashState& state) {
  const pid_t self = getpid();
  if (g_area.owner != self) {
    // A file size limit below the area's would end the process (SIGXFSZ)
    // at the ftruncate.
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < protocol::kSnapshotAreaSize))
      return;
    const int fd = memfd_create("zq_crash_snapshot", MFD_CLOEXEC);
    if (fd < 0) return;
    void* data = MAP_FAILED;
    if (ftruncate(fd, protocol::kSnapshotAreaSize) == 0) {
      data = mmap(nullptr, protocol::kSnapshotAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (data == MAP_FAILED) {
      close(fd);
      return;
    }
    g_area = {self, fd, static_cast<std::uint8_t*>(data)};
    Store(g_area.data + at::kMagic, protocol::kSnapshotMagic, 8);
    Store(g_area.data + at::kEntry, getauxval(AT_ENTRY), 8);
  }
  state.snapshot_fd = g_area.fd;
  state.snapshot = g_area.data;
}

void BeginCrashSnapshot(const CrashState& state) {
  if (state.snapshot != nullptr) Store(state.snapshot + at::kState, 0, 8);
}

void TakeCrashSnapshot(const CrashState& state, long thread, const siginfo_t* info, const void* context) {
  std::uint8_t* area = state.snapshot;
  if (area == nullptr) return;
  Store(area + at::kState, 0, 8);
  Store(area + at::kProcessId, static_cast<std::uint32_t>(state.pid), 4);
  Store(area + at::kThreadId, static_cast<std::uint32_t>(thread), 4);
  std::size_t siginfo_length = 0, context_length = 0, fp_length = 0;
  if (info != nullptr) {
    siginfo_length = sizeof(siginfo_t);
    CopyBytes(area + at::kSiginfo, info, siginfo_length);
  }
  std::uint64_t stack_pointer = 0;
  if (context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    context_length = offsetof(ucontext_t, uc_sigmask);
    CopyBytes(area + at::kContext, uc, context_length);
    stack_pointer = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    if (uc->uc_mcontext.fpregs != nullptr) {
      fp_length = sizeof(*uc->uc_mcontext.fpregs);
      CopyBytes(area + at::kFpState, uc->uc_mcontext.fpregs, fp_length);
    }
  }
  Store(area + at::kSiginfoLength, siginfo_length, 8);
  Store(area + at::kContextLength, context_length, 8);
  Store(area + at::kFpStateLength, fp_length, 8);

  const std::size_t maps_length = ReadMaps(area + at::kMaps, protocol::kSnapshotMapsCap);
  Store(area + at::kMapsLength, maps_length, 8);
  // The stack from below the red zone up, inside its mapping. None when the
  // stack pointer lies in no such mapping (a stack overflow leaves it in the
  // guard gap) or the map could not be read: a byte outside would fault.
  std::uint64_t low = 0, high = 0, start = 0, length = 0;
  if (stack_pointer != 0 && FindStackMapping(area + at::kMaps, maps_length, stack_pointer, &low, &high)) {
    start = stack_pointer >= low + kRedZone ? stack_pointer - kRedZone : low;
    length = high - start;
    if (length > protocol::kSnapshotStackCap) length = protocol::kSnapshotStackCap;
  }
  CopyBytes(area + at::kStack, reinterpret_cast<const void*>(start), length);
  Store(area + at::kStackAddress, start, 8);
  Store(area + at::kStackLength, length, 8);
  asm volatile("" ::: "memory");
  Store(area + at::kState, protocol::kSnapshotComplete, 8);
}

}  // namespace zq::client
