// The crash snapshot area as the reporter reads it: an area filled as the
// client fills it (this thread's own context, stack and maps) is taken, and
// every kind of damage to it is refused with its reason, never read past.
#include "minidump_writer/linux/snapshot_area.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/file_io.h"
#include "protocol/crash_snapshot_area.h"

namespace zq::minidump_writer::dump {
namespace {

namespace at = protocol::snapshot_offset;

// The inverse of the reader's Load, low byte first: 0x1234 with |size| 2 is stored as 34 12. There
// is no bounds check, so |offset| + |size| must lie within |area|.
void Store(std::vector<std::uint8_t>& area, std::size_t offset, std::uint64_t value, int size = 8) {
  for (int i = 0; i < size; ++i) area[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An area as the client leaves it after a crash of |tid| in this process.
std::vector<std::uint8_t> FilledArea(std::uint32_t tid) {
  // Starts as zeros, so whatever is not stored below, such as the entry address and the stack's
  // bytes, reads as zero.
  std::vector<std::uint8_t> area(protocol::kSnapshotAreaSize);
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  ucontext_t context{};
  // Real registers, so that the test of the intact area can expect a nonzero rip and the stack
  // address is a plausible one.
  getcontext(&context);
  alignas(16) std::uint8_t fp[512] = {};
  const std::string maps = platform::ReadWholeFile("/proc/self/maps").value_or("");
  const std::size_t maps_length = std::min(maps.size(), protocol::kSnapshotMapsCap);
  Store(area, at::kMagic, protocol::kSnapshotMagic);
  Store(area, at::kState, protocol::kSnapshotComplete);
  Store(area, at::kProcessId, static_cast<std::uint32_t>(getpid()), 4);
  Store(area, at::kThreadId, tid, 4);
  std::memcpy(area.data() + at::kSiginfo, &info, sizeof info);
  Store(area, at::kSiginfoLength, sizeof info);
  // Stops before uc_sigmask: the part copied holds the general registers, and the stored length
  // says just as much.
  std::memcpy(area.data() + at::kContext, &context, offsetof(ucontext_t, uc_sigmask));
  Store(area, at::kContextLength, offsetof(ucontext_t, uc_sigmask));
  std::memcpy(area.data() + at::kFpState, fp, sizeof fp);
  Store(area, at::kFpStateLength, sizeof fp);
  // Only the address and a length of 256 are stored; the reader takes the stack's bytes from the
  // area and never follows the address.
  const auto stack_pointer = static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RSP]);
  Store(area, at::kStackAddress, stack_pointer);
  Store(area, at::kStackLength, 256);
  std::memcpy(area.data() + at::kMaps, maps.data(), maps_length);
  Store(area, at::kMapsLength, maps_length);
  return area;
}

// A memfd holding |bytes|.
int AreaFd(const std::vector<std::uint8_t>& bytes) {
  // A memfd counts as a regular file of the size written, so it passes the reader's first check.
  // The write leaves the file position at the end, which does no harm because the reader uses
  // pread with its own offsets. The caller closes it.
  const int fd = memfd_create("snapshot_area_test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// No such thread needs to exist: the reader only compares the id with the stored one.
constexpr std::uint32_t kTid = 4242;

TEST(CrashSnapshotArea, AreaFilledAsTheClientFillsItIsTaken) {
  const int fd = AreaFd(FilledArea(kTid));
  std::string why;
  const auto snapshot = ReadCrashSnapshot(fd, static_cast<std::uint32_t>(getpid()), kTid, &why);
  close(fd);
  ASSERT_TRUE(snapshot) << why;
  EXPECT_EQ(snapshot->crash.signal_number, SIGSEGV);
  EXPECT_EQ(snapshot->crash.code, SEGV_MAPERR);
  EXPECT_EQ(snapshot->stack.size(), 256u);
  // The kernel lists the main stack near the end of the maps, so finding it also shows that the
  // text was not cut short.
  EXPECT_NE(snapshot->maps.find("[stack]"), std::string::npos);
  EXPECT_NE(snapshot->crash.context.rip, 0u);
}

// One change to an otherwise valid area, so that |reason| shows which check refused it.
struct DamageCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  const char* reason;  // a fragment of |why|
};

class DamagedArea : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedArea, IsRefusedWithItsReason) {
  std::vector<std::uint8_t> area = FilledArea(kTid);
  GetParam().damage(area);
  const int fd = AreaFd(area);
  std::string why;
  // 20 ms keeps the Incomplete case short, the only one that uses up its wait: the others are
  // refused by size before it or are already marked complete.
  const auto snapshot = ReadCrashSnapshot(fd, static_cast<std::uint32_t>(getpid()), kTid, &why, 20);
  close(fd);
  EXPECT_FALSE(snapshot);
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

// Several values sit right at a limit: siginfo is one byte longer than its room, and a stack at
// 2^47 is the first address refused. Others would wrap a careless sum: a context length of all
// ones added to its offset gives offset - 1, and a 256-byte stack at 2^64 - 17 would end at 239.
// The short siginfo and context pass the section check and must fail later, when the signal is
// decoded. The names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedArea,
    ::testing::Values(
        DamageCase{"Short", [](auto& a) { a.resize(a.size() - 1); }, "no file of its size"},
        DamageCase{"Longer", [](auto& a) { a.push_back(0); }, "no file of its size"},
        DamageCase{"Empty", [](auto& a) { a.clear(); }, "no file of its size"},
        DamageCase{"NoMagic", [](auto& a) { a[at::kMagic] ^= 1; }, "is not one"},
        DamageCase{"Incomplete", [](auto& a) { Store(a, at::kState, 0); }, "incomplete"},
        DamageCase{"OtherProcess", [](auto& a) { Store(a, at::kProcessId, getpid() + 1, 4); }, "another process"},
        DamageCase{"OtherThread", [](auto& a) { Store(a, at::kThreadId, kTid + 1, 4); }, "another process or thread"},
        DamageCase{"SiginfoPastItsRoom", [](auto& a) { Store(a, at::kSiginfoLength, at::kContext - at::kSiginfo + 1); },
                   "passes its section"},
        DamageCase{"ContextPastItsRoom", [](auto& a) { Store(a, at::kContextLength, ~std::uint64_t{0}); },
                   "passes its section"},
        DamageCase{"StackPastItsRoom", [](auto& a) { Store(a, at::kStackLength, protocol::kSnapshotStackCap + 1); },
                   "passes its section"},
        DamageCase{"MapsPastTheArea", [](auto& a) { Store(a, at::kMapsLength, std::uint64_t{1} << 63); },
                   "passes its section"},
        DamageCase{"ShortSiginfo", [](auto& a) { Store(a, at::kSiginfoLength, 8); }, "no crash signal"},
        DamageCase{"ShortContext", [](auto& a) { Store(a, at::kContextLength, 0); }, "no crash signal"},
        DamageCase{"NoSignal", [](auto& a) { Store(a, at::kSiginfo, 0, 4); }, "no crash signal"},
        DamageCase{"SignalPastTheLast", [](auto& a) { Store(a, at::kSiginfo, 4096, 4); }, "no crash signal"},
        DamageCase{"StackAtTheTopOfTheAddressSpace",
                   [](auto& a) { Store(a, at::kStackAddress, ~std::uint64_t{0} - 16); }, "outside the address space"},
        DamageCase{"StackInKernelSpace", [](auto& a) { Store(a, at::kStackAddress, std::uint64_t{1} << 47); },
                   "outside the address space"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both calls fail before the ids are compared, so the 1s do not matter. Descriptor -1 makes fstat
// fail.
TEST(CrashSnapshotArea, NoAreaOrAnotherKindOfFileIsRefused) {
  std::string why;
  EXPECT_FALSE(ReadCrashSnapshot(-1, 1, 1, &why));
  EXPECT_NE(why.find("no crash snapshot area"), std::string::npos) << why;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // fstat succeeds on a pipe, so this reaches the file kind check. |why| is assigned, not appended
  // to, and can be reused.
  EXPECT_FALSE(ReadCrashSnapshot(pipe_fds[0], 1, 1, &why));
  EXPECT_NE(why.find("no file of its size"), std::string::npos) << why;
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace zq::minidump_writer::dump
