// Linux minidump writer: dumps of a really crashed child process, read back
// here with bounds checks and by Breakpad's minidump tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "minidump/minidump_format.h"
#include "minidump_writer/minidump_writer.h"
#include "minidump_writer/step_times.h"
#include "platform/file_io.h"
#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::minidump_writer {
namespace {

namespace md = zq::minidump;

// These tests crash a forked child process, dump it from outside and read the dump back. The child
// fills a heap buffer, starts idle threads, installs a handler on an alternate stack and crashes;
// its handler sends the parent the addresses a request needs and then waits, so the process stays
// intact while it is dumped. The parent turns that message into a MinidumpRequest, writes the
// file, lets the child exit, and checks the bytes with a bounds-checking reader and with
// Breakpad's tools. Parent and child share a pipe and an eventfd made before the fork, and the
// child must be dumped before it is released.
constexpr int kIdleThreads = 3;
// Large enough for malloc to give it a mapping of its own.
constexpr std::size_t kPatternSize = 1 << 20;

// The multiplier is odd, so the first term takes 256 different values before it repeats, and the
// shifted term adds one for each further 1024 bytes. Byte 0 is 0x5a, byte 1 is 0xf1, and byte 4096
// is 0x5e, so heap data that lands one page off in the dump does not match.
std::uint8_t PatternByte(std::size_t i) {
  return static_cast<std::uint8_t>(i * 151 + (i >> 10) + 0x5a);
}

// ---- The crashing child ----

// What the child's signal handler sends the parent.
struct CrashMessage {
  // The addresses are valid in the child only. The parent passes them on as numbers and must not
  // dereference them.
  std::uint64_t record_address;        // the 16-byte record: siginfo, ucontext
  std::uint64_t bogus_record_address;  // a record of addresses that lead nowhere
  std::uint64_t tid;                   // the crashing thread
  std::uint64_t heap_address;          // the pattern buffer
};

// Has static storage, so its addresses stay valid whichever thread crashes and wherever its stack
// is. After the fork, parent and child have separate copies: the values set in the child reach the
// parent only through the message or through a dump.
struct ChildState {
  int message_fd = -1;
  int release_fd = -1;
  // Laid out as MinidumpRequest::exception_pointers expects it on Linux: the siginfo address
  // first, the ucontext address second.
  std::uint64_t record[2] = {};
  std::uint64_t bogus_record[2] = {0xfffffffffffff000, 0x10};
  std::uint64_t heap = 0;
  std::atomic<int> threads_started{0};
};
ChildState g_child;
// The crash address, hidden from the optimiser so that the write stays a write.
volatile std::uintptr_t g_null_address = 0;

// Both pointers refer to data the kernel placed on the signal stack, which lasts only while this
// handler has not returned. That is why the handler waits here instead of returning, and why the
// record is filled before the message announces it.
void CrashHandler(int, siginfo_t* info, void* context) {
  g_child.record[0] = reinterpret_cast<std::uintptr_t>(info);
  g_child.record[1] = reinterpret_cast<std::uintptr_t>(context);
  const CrashMessage message{reinterpret_cast<std::uintptr_t>(&g_child.record),
                             reinterpret_cast<std::uintptr_t>(&g_child.bogus_record),
                             static_cast<std::uint64_t>(syscall(SYS_gettid)), g_child.heap};
  (void)!write(g_child.message_fd, &message, sizeof message);
  // The eventfd becomes readable once the parent adds to it. The limit of 30 seconds keeps a child
  // whose parent has died from waiting for good.
  pollfd release{g_child.release_fd, POLLIN, 0};
  poll(&release, 1, 30000);
  // Ends all threads at once, the pausing ones included, and skips the exit handlers the child
  // inherited from the test process. Status 0 is what ReleaseAndReap() looks for.
  _exit(0);
}

enum class Crash { kNullWrite, kAbortOnWorkerThread, kStackOverflow };

// Used on both sides: the child installs its handler for this signal and the parent expects it as
// the exception code, so the two cannot drift apart.
int SignalOf(Crash crash) { return crash == Crash::kAbortOnWorkerThread ? SIGABRT : SIGSEGV; }

// Recurses until the stack runs out (the frame's array keeps the recursion
// from becoming a loop).
volatile int g_max_depth = 1 << 30;

// The addition after the recursive call keeps it from being a tail call, so each level needs a
// frame of its own. With at least 512 bytes a level, a stack of 8 MiB is used up before 16384
// calls, far below the limit in g_max_depth.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] int ZqTestRecurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth < g_max_depth ? ZqTestRecurse(depth + 1) + frame[0] : 0;
}

// Not instrumented: the sanitizers would report the null write themselves.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void ZqTestCrashSite(Crash crash) {
  // The address comes from a volatile, so the compiler cannot assume a null store and drop or
  // replace it. The dump must then show fault address 0.
  if (crash == Crash::kNullWrite) *reinterpret_cast<volatile int*>(g_null_address) = 42;
  if (crash == Crash::kStackOverflow) ZqTestRecurse(0);
  // Reached directly for kAbortOnWorkerThread. If one of the other crashes failed to happen, the
  // resulting SIGABRT has no handler in that child, which dies without sending its message.
  abort();
}

// Does not return: the expected way out is the handler's _exit(0). The buffer, the idle threads
// and the handler must all be in place before the crash, as nothing after it runs in the crashing
// thread.
[[noreturn]] void RunCrashingChild(Crash crash) {
  const int signal = SignalOf(crash);
  auto* heap = static_cast<std::uint8_t*>(std::malloc(kPatternSize));
  for (std::size_t i = 0; i < kPatternSize; ++i) heap[i] = PatternByte(i);
  // Stored before the crash because the handler copies it into the message.
  g_child.heap = reinterpret_cast<std::uintptr_t>(heap);

  for (int i = 0; i < kIdleThreads; ++i) {
    std::thread([] {
      // Counted by the new thread itself, so once the count reaches kIdleThreads each of them is
      // really running. Without that wait the number of threads in the dump would depend on
      // timing.
      ++g_child.threads_started;
      for (;;) pause();
    }).detach();
  }
  while (g_child.threads_started < kIdleThreads) std::this_thread::yield();

  // An overflowed stack has no room left for a signal frame. Without a separate stack the kernel
  // could not run the handler and the child would die before reporting.
  const std::size_t alt_size = 256 * 1024;
  stack_t alt{};
  alt.ss_sp = mmap(nullptr, alt_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  alt.ss_size = alt_size;
  sigaltstack(&alt, nullptr);
  struct sigaction action {};
  action.sa_sigaction = CrashHandler;
  // SA_SIGINFO gives the handler the siginfo and ucontext pointers that make up the record;
  // SA_ONSTACK moves it to the alternate stack set above.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Only the expected signal is handled. A crash of the other kind kills the child, and the parent
  // then sees the pipe close without a message.
  sigaction(signal, &action, nullptr);

  if (crash == Crash::kAbortOnWorkerThread) {
    // The main thread waits in join() while the worker crashes, so this child has two threads
    // besides the idle ones. The join does not come back in the expected case, since the handler
    // ends the whole process.
    std::thread([crash] {
      stack_t worker_alt{};  // alternate stacks are per thread
      worker_alt.ss_sp =
          mmap(nullptr, alt_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      worker_alt.ss_size = alt_size;
      sigaltstack(&worker_alt, nullptr);
      ZqTestCrashSite(crash);
    }).join();
  } else {
    ZqTestCrashSite(crash);
  }
  // Reached only if the crash did not happen; the nonzero status keeps it from looking like a
  // normal release.
  _exit(1);
}

// A child that crashed as |crash| says and waits in its handler.
class CrashedChild final {
 public:
  // Blocks until the child has reported its crash, for at most 20 seconds. A failure on the way
  // throws nothing and leaves pidfd_ at -1, so a test must check ready() before it uses the child.
  explicit CrashedChild(Crash crash) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    // Created before the fork so that both processes hold the same counter; the parent's later
    // write is what wakes the child's poll.
    release_fd_ = eventfd(0, EFD_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      g_child.message_fd = pipe_fds[1];
      g_child.release_fd = release_fd_;
      RunCrashingChild(crash);
    }
    // The parent must give up its copy of the write end. Otherwise a child that dies without a
    // message would not close the pipe, and the poll would run its full 20 seconds instead of
    // ending at once with a read of 0 bytes.
    close(pipe_fds[1]);
    pollfd ready{pipe_fds[0], POLLIN, 0};
    // Only a complete message counts. The pidfd is opened before anyone reaps the child, so the
    // pid cannot have passed to another process by then.
    if (pid_ > 0 && poll(&ready, 1, 20000) == 1 &&
        read(pipe_fds[0], &message_, sizeof message_) == sizeof message_)
      pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    close(pipe_fds[0]);
  }

  ~CrashedChild() {
    // Both conditions matter: kill() with -1, the value after a failed fork, would signal every
    // process the user may signal, and a reaped pid may already belong to a new process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (release_fd_ >= 0) close(release_fd_);
  }

  bool ready() const { return pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  const CrashMessage& message() const { return message_; }

  // Leaves held unset, so each dump made from the plain request stops the child anew and lets it
  // go at the end. Tests change single fields of the result to build the failing cases.
  MinidumpRequest Request(std::uint32_t flags) const {
    MinidumpRequest request;
    request.process_id = static_cast<std::uint32_t>(pid_);
    request.thread_id = static_cast<std::uint32_t>(message_.tid);
    request.process_handle = static_cast<NativeHandleValue>(pidfd_);
    request.exception_pointers = message_.record_address;
    request.flags = flags;
    return request;
  }

  // Lets the handler return and the child exit; true when it then exits with
  // status 0 within seconds (every thread was let go).
  bool ReleaseAndReap() {
    // An eventfd takes writes of exactly eight bytes and adds the value to its counter.
    const std::uint64_t one = 1;
    if (write(release_fd_, &one, sizeof one) != sizeof one) return false;
    // Waits up to 1000 times 10 ms, about 10 seconds. If the writer still held the crashing thread
    // stopped, that thread could not leave its poll, and the loop would end with false.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // From here on the destructor must neither signal nor wait for this pid.
        reaped_ = true;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      usleep(10000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int release_fd_ = -1;
  bool reaped_ = false;
  CrashMessage message_{};
};

// ---- Reading dumps back, every offset checked ----

class DumpReader final {
 public:
  // Checks the header and each directory entry up front. At the first one that does not fit, it
  // returns with valid_ still false, so tests assert valid() before they trust the streams.
  explicit DumpReader(std::string bytes) : bytes_(std::move(bytes)) {
    const auto header = Read<md::Header>(0);
    // Only the low 16 bits of the version hold the format's fixed number; the upper half is free
    // for the writer. The cap on streams keeps a damaged count from driving a long loop.
    if (!header || header->signature != md::kHeaderSignature ||
        (header->version & 0xffff) != md::kHeaderVersion || header->number_of_streams > 256)
      return;
    for (std::uint32_t i = 0; i < header->number_of_streams; ++i) {
      const auto entry = Read<md::Directory>(header->stream_directory_rva +
                                             std::uint64_t{i} * sizeof(md::Directory));
      if (!entry || !InFile(entry->location.rva, entry->location.data_size)) return;
      directory_.push_back(*entry);
    }
    valid_ = true;
  }

  bool valid() const { return valid_; }
  std::size_t size() const { return bytes_.size(); }
  // Subtracts instead of adding so that huge values cannot wrap. In a file of 100 bytes, offset 90
  // with size 20 fails because only 10 bytes remain, and an offset past the end fails before the
  // subtraction is made.
  bool InFile(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  template <class T>
  std::optional<T> Read(std::uint64_t offset) const {
    if (!InFile(offset, sizeof(T))) return std::nullopt;
    T value;
    // Copied rather than cast, because a dump offset need not meet the alignment of T.
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  // The view points into this reader's bytes and is valid only as long as the reader. An empty
  // view means either a range outside the file or a size of 0.
  std::string_view Bytes(std::uint64_t offset, std::uint64_t size) const {
    return InFile(offset, size) ? std::string_view(bytes_).substr(offset, size)
                                : std::string_view();
  }
  // Counts duplicates too, which Stream() would hide because it returns the first match.
  int CountStreams(std::uint32_t type) const {
    int n = 0;
    for (const auto& d : directory_) n += d.stream_type == type;
    return n;
  }
  std::optional<md::LocationDescriptor> Stream(std::uint32_t type) const {
    for (const auto& d : directory_)
      if (d.stream_type == type) return d.location;
    return std::nullopt;
  }
  // A MINIDUMP_STRING as text (ASCII paths only: other code units become '?').
  std::string String(md::Rva rva) const {
    // The length counts bytes, not characters, and each UTF-16 unit takes two, so an odd length is
    // rejected. A length of 8 gives four characters, read from just after the 4-byte length field.
    const auto header = Read<md::StringHeader>(rva);
    if (!header || header->length % 2 != 0 || !InFile(rva + 4, header->length))
      return "<bad string>";
    std::string text;
    for (std::uint32_t i = 0; i < header->length; i += 2) {
      const auto unit = *Read<std::uint16_t>(rva + 4 + i);
      text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
  }
  // The items of a list stream: a count of type |Count|, then |T| entries.
  template <class T, class Count = std::uint32_t>
  std::vector<T> List(std::uint32_t type, std::uint64_t header_size = sizeof(Count)) const {
    std::vector<T> items;
    const auto where = Stream(type);
    if (!where) return items;
    const auto count = Read<Count>(where->rva);
    // Bounds the count by the stream's own size before the loop. With 16-byte entries behind a
    // 4-byte count, a stream of 52 bytes allows 52 / 16 = 3 entries, so a count of 4 gives an
    // empty list.
    if (!count || *count > where->data_size / sizeof(T)) return items;
    for (std::uint64_t i = 0; i < *count; ++i) {
      const auto item = Read<T>(where->rva + header_size + i * sizeof(T));
      // One entry outside the file discards the whole list, so that callers do not check a
      // shortened one.
      if (!item) return {};
      items.push_back(*item);
    }
    return items;
  }

 private:
  std::string bytes_;
  std::vector<md::Directory> directory_;
  bool valid_ = false;
};

// ---- Helpers ----

std::string DumpPath(const test::ScopedTempDir& dir, std::string_view name) {
  return dir.Child(name);
}

// Writes a dump of |request| to |path|; the error code in |error|.
bool WriteDump(const MinidumpRequest& request, const std::string& path, std::uint32_t* error) {
  // Closed when the function returns, so callers can read the path back straight away. If the file
  // cannot be created, the error code keeps the value the caller gave it.
  platform::ScopedFile file = platform::CreateFileForWriting(path);
  if (!file.valid()) return false;
  return WriteMinidumpToFile(file.get(), request, error);
}

// Breakpad's tool |name| from ZQ_MINIDUMP_TOOLS, else from the folder the
// build named; empty when it is not installed.
std::string MinidumpTool(std::string_view name) {
  const char* dir = std::getenv("ZQ_MINIDUMP_TOOLS");
  // A variable that is set but empty counts as unset.
  if (dir == nullptr || *dir == '\0') dir = ZQ_MINIDUMP_TOOLS_DIR;
  const std::string path = std::string(dir) + "/" + std::string(name);
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

test::ChildProcessResult RunTool(const std::string& tool, const std::string& dump) {
  test::ChildProcessOptions options;
  options.program = tool;
  options.arguments = {tool, dump};
  return test::RunChildProcess(options);
}

// The text of the crashed thread's section in minidump_stackwalk's output.
std::string CrashedThreadSection(const std::string& output) {
  // The search starts inside the crashed thread's heading, so the next line that begins with
  // "Thread " belongs to another thread. When the crashed thread is the last one, the rest of the
  // output is taken.
  const std::size_t start = output.find("(crashed)");
  if (start == std::string::npos) return {};
  const std::size_t end = output.find("\nThread ", start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Holds for the child as well, because it is forked without an exec and so runs the same binary.
std::string TestBinaryName() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

}  // namespace

namespace {

// What every dump of a crashed child holds, read with the test's own reader.
void ExpectCrashDump(const DumpReader& dump, const CrashedChild& child, Crash crash,
                     std::size_t thread_count) {
  const int signal = SignalOf(crash);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(dump.valid());
  for (std::uint32_t type :
       {md::kSystemInfoStream, md::kMiscInfoStream, md::kThreadListStream, md::kModuleListStream,
        md::kMemoryListStream, md::kExceptionStream, md::kLinuxCpuInfoStream,
        md::kLinuxProcStatusStream, md::kLinuxCmdLineStream, md::kLinuxAuxvStream,
        md::kLinuxMapsStream, md::kLinuxDsoDebugStream})
    EXPECT_EQ(dump.CountStreams(type), 1) << "stream " << std::hex << type;
  EXPECT_EQ(dump.CountStreams(md::kLinuxEnvironStream), 0);

  const auto system = dump.Read<md::SystemInfo>(dump.Stream(md::kSystemInfoStream)->rva);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->processor_architecture, md::kProcessorArchitectureAmd64);
  EXPECT_EQ(system->platform_id, md::kPlatformLinux);
  EXPECT_NE(dump.String(system->csd_version_rva).find("Linux"), std::string::npos);
  const auto misc = dump.Read<md::MiscInfo>(dump.Stream(md::kMiscInfoStream)->rva);
  ASSERT_TRUE(misc);
  EXPECT_EQ(misc->process_id, static_cast<std::uint32_t>(child.pid()));

  // Threads: all of them, each with a full AMD64 context and its stack.
  const auto threads = dump.List<md::Thread>(md::kThreadListStream);
  // The count includes the crashing thread: 1 + kIdleThreads when the main thread crashes, 2 +
  // kIdleThreads when a worker does.
  EXPECT_EQ(threads.size(), thread_count);
  int crashing = 0;
  for (const md::Thread& t : threads) {
    const auto context = dump.Read<md::ContextAmd64>(t.thread_context.rva);
    ASSERT_TRUE(context);
    EXPECT_EQ(t.thread_context.data_size, sizeof(md::ContextAmd64));
    EXPECT_EQ(context->context_flags & md::kContextAmd64Full, md::kContextAmd64Full);
    EXPECT_GT(t.stack.memory.data_size, 0u) << "thread " << t.thread_id;
    EXPECT_TRUE(dump.InFile(t.stack.memory.rva, t.stack.memory.data_size));
    // A thread that ran off its stack can have its stack pointer below the lowest byte that was
    // mapped, so this order is checked only for the others.
    if (crash != Crash::kStackOverflow || t.thread_id != child.message().tid) {
      EXPECT_LE(t.stack.start_of_memory_range, context->rsp);
    }
    // Adds 1 per match, so the check below fails both when the thread is absent and when it is
    // listed twice.
    crashing += t.thread_id == child.message().tid;
  }
  EXPECT_EQ(crashing, 1);

  // The exception: the signal, the crashing thread and its crash context.
  const auto exception = dump.Read<md::ExceptionStream>(dump.Stream(md::kExceptionStream)->rva);
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->thread_id, child.message().tid);
  EXPECT_EQ(exception->exception_record.exception_code, static_cast<std::uint32_t>(signal));
  const auto crash_context = dump.Read<md::ContextAmd64>(exception->thread_context.rva);
  ASSERT_TRUE(crash_context);
  if (crash == Crash::kNullWrite) {
    EXPECT_EQ(exception->exception_record.exception_flags, static_cast<std::uint32_t>(SEGV_MAPERR));
    EXPECT_EQ(exception->exception_record.exception_address, 0u);
  } else if (crash == Crash::kStackOverflow) {
    // The fault lies in the frame being built, at the stack pointer.
    const std::uint64_t fault = exception->exception_record.exception_address;
    // Takes the distance in whichever direction is positive, as unsigned subtraction would wrap.
    // With rsp 0x2000 and a fault at 0x1ff8 the distance is 8, well within the page allowed.
    EXPECT_LT(fault > crash_context->rsp ? fault - crash_context->rsp : crash_context->rsp - fault,
              4096u);
  } else {
    // An abort has no faulting memory address, so the instruction pointer of the crash context
    // stands in for it.
    EXPECT_EQ(exception->exception_record.exception_address, crash_context->rip);
  }

  // Modules: the test binary first, with its build id; the crash is in it.
  const auto modules = dump.List<md::Module>(md::kModuleListStream);
  ASSERT_FALSE(modules.empty());
  const std::string main_name = dump.String(modules[0].module_name_rva);
  EXPECT_EQ(std::filesystem::path(main_name).filename().string(), TestBinaryName());
  // Must be larger than the fixed header alone, since the build id's bytes follow it.
  EXPECT_GT(modules[0].cv_record.data_size, sizeof(md::CvInfoElfHeader));
  const auto cv = dump.Read<md::CvInfoElfHeader>(modules[0].cv_record.rva);
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->cv_signature, md::kCvInfoElfSignature);
  bool found_libc = false;
  for (const md::Module& m : modules)
    found_libc |= dump.String(m.module_name_rva).find("libc.so") != std::string::npos;
  EXPECT_TRUE(found_libc);
  // For SIGABRT the instruction pointer lies in the C library's code that raises the signal, so
  // the image check applies to SIGSEGV only.
  if (signal == SIGSEGV) {  // the crashing code is the test's own
    EXPECT_GE(crash_context->rip, modules[0].base_of_image);
    EXPECT_LT(crash_context->rip, modules[0].base_of_image + modules[0].size_of_image);
  }

  // Memory: sorted, disjoint, inside the file, below the reader's limit.
  const auto ranges = dump.List<md::MemoryDescriptor>(md::kMemoryListStream);
  EXPECT_LT(ranges.size(), 4096u);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_TRUE(dump.InFile(ranges[i].memory.rva, ranges[i].memory.data_size));
    if (i > 0) {
      // Strictly greater, so ranges that merely touch fail as well. After a range at 0x1000 of
      // 0x1000 bytes, one starting at 0x2000 is refused; the writer has to merge the two.
      EXPECT_GT(ranges[i].start_of_memory_range,
                ranges[i - 1].start_of_memory_range + ranges[i - 1].memory.data_size);
    }
  }
}

// Runs Breakpad's minidump_stackwalk on |path| and checks the crash it shows.
void ExpectStackwalkShowsCrash(const std::string& path, const char* reason,
                               const std::string& address) {
  const std::string stackwalk = MinidumpTool("minidump_stackwalk");
  // The skip marks the test as skipped but returns only from this helper, so whatever the test
  // does after the call still runs.
  if (stackwalk.empty()) GTEST_SKIP() << "minidump_stackwalk not installed (scripts/setup)";
  const test::ChildProcessResult result = RunTool(stackwalk, path);
  ASSERT_TRUE(result.started);
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  const std::string& out = result.standard_output;
  EXPECT_NE(out.find(std::string("Crash reason:  ") + reason), std::string::npos) << out;
  EXPECT_NE(out.find("Crash address: " + address), std::string::npos) << out;
  EXPECT_NE(out.find("Operating system: Linux"), std::string::npos) << out;
  EXPECT_NE(out.find("CPU: amd64"), std::string::npos) << out;
  const std::string crashed = CrashedThreadSection(out);
  // The tool is given no symbol files, so it prints a frame as module name plus offset. Finding
  // the test binary there shows that the address was matched to the right module.
  EXPECT_NE(crashed.find(TestBinaryName() + " + 0x"), std::string::npos) << out;
}

std::string Hex(std::uint64_t value) {
  char text[32];
  // Without padding, as minidump_stackwalk prints addresses. The longest result is "0x", 16 digits
  // and the terminator, 19 bytes in all.
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

TEST(MinidumpWriterLinux, RegularDump_SegvOnMainThread) {
  CrashedChild child(Crash::kNullWrite);
  ASSERT_TRUE(child.ready());
  test::ScopedTempDir dir;
  const std::string path = DumpPath(dir, "regular.dmp");
  // Starts at a value that is not 0, so the check below proves that a successful dump sets the
  // code.
  std::uint32_t error = 99;
  ASSERT_TRUE(WriteDump(child.Request(kRegularDumpFlags), path, &error)) << std::strerror(error);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(child.ReleaseAndReap());

  const DumpReader dump(test::ReadFileOrEmpty(path));
  ExpectCrashDump(dump, child, Crash::kNullWrite, 1 + kIdleThreads);
  EXPECT_EQ(dump.CountStreams(md::kMemory64ListStream), 0);
  EXPECT_EQ(dump.CountStreams(md::kMemoryInfoListStream), 1);
  EXPECT_LT(dump.size(), 64u << 20);
  ExpectStackwalkShowsCrash(path, "SIGSEGV /SEGV_MAPERR", "0x0");

  const std::string minidump_dump = MinidumpTool("minidump_dump");
  ASSERT_FALSE(minidump_dump.empty());
  const test::ChildProcessResult result = RunTool(minidump_dump, path);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
}

// Makes both dumps without a HeldProcess, so the child is stopped and let go twice. It waits in
// its handler throughout, which keeps the heap pattern unchanged.
TEST(MinidumpWriterLinux, FullDump_HoldsHeapAndEveryMapping) {
  CrashedChild child(Crash::kNullWrite);
  ASSERT_TRUE(child.ready());
  test::ScopedTempDir dir;
  const std::string regular = DumpPath(dir, "regular.dmp"), full = DumpPath(dir, "full.dmp");
  std::uint32_t error = 0;
  ASSERT_TRUE(WriteDump(child.Request(kRegularDumpFlags), regular, &error)) << std::strerror(error);
  ASSERT_TRUE(WriteDump(child.Request(kFullMemoryDumpFlags), full, &error)) << std::strerror(error);
  EXPECT_TRUE(child.ReleaseAndReap());

  const DumpReader dump(test::ReadFileOrEmpty(full));
  ExpectCrashDump(dump, child, Crash::kNullWrite, 1 + kIdleThreads);
  ASSERT_EQ(dump.CountStreams(md::kMemory64ListStream), 1);
  const auto where = *dump.Stream(md::kMemory64ListStream);
  const auto header = dump.Read<md::Memory64ListHeader>(where.rva);
  ASSERT_TRUE(header);
  ASSERT_LE(header->number_of_memory_ranges, where.data_size / sizeof(md::MemoryDescriptor64));
  // Find the heap buffer in the ranges and compare it with the pattern.
  const std::uint64_t heap = child.message().heap_address;
  // The descriptors of this list hold no file offsets: the data lies back to back from base_rva,
  // so the position is the running sum of the sizes. With base 0x1000 and ranges of 0x2000 and
  // 0x3000 bytes, the second begins at 0x3000 and the data ends at 0x6000.
  std::uint64_t offset = header->base_rva, covered = 0;
  std::string_view heap_bytes;
  for (std::uint64_t i = 0; i < header->number_of_memory_ranges; ++i) {
    const auto range = dump.Read<md::MemoryDescriptor64>(where.rva + sizeof *header + i * 16);
    ASSERT_TRUE(range);
    const std::uint64_t start = range->start_of_memory_range, end = start + range->data_size;
    // The buffer must lie wholly within one range; if it were split between two, covered would
    // stay 0.
    if (heap >= start && heap + kPatternSize <= end) {
      heap_bytes = dump.Bytes(offset + (heap - start), kPatternSize);
      ++covered;
    }
    offset += range->data_size;
  }
  EXPECT_EQ(offset, dump.size());  // the data ends the file
  ASSERT_EQ(covered, 1u);
  ASSERT_EQ(heap_bytes.size(), kPatternSize);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < kPatternSize; ++i)
    mismatches += static_cast<std::uint8_t>(heap_bytes[i]) != PatternByte(i);
  EXPECT_EQ(mismatches, 0u);

  // The memory info list has every mapping of the process, with protections.
  const md::LocationDescriptor info_where = *dump.Stream(md::kMemoryInfoListStream);
  const auto info_header = dump.Read<md::MemoryInfoListHeader>(info_where.rva);
  ASSERT_TRUE(info_header);
  EXPECT_EQ(info_header->size_of_header, sizeof(md::MemoryInfoListHeader));
  EXPECT_EQ(info_header->size_of_entry, sizeof(md::MemoryInfo));
  EXPECT_GT(info_header->number_of_entries, 10u);
  ASSERT_EQ(info_where.data_size,
            sizeof *info_header + info_header->number_of_entries * sizeof(md::MemoryInfo));
  bool heap_info = false;
  for (std::uint64_t i = 0; i < info_header->number_of_entries; ++i) {
    const auto info = dump.Read<md::MemoryInfo>(info_where.rva + sizeof *info_header +
                                                i * sizeof(md::MemoryInfo));
    ASSERT_TRUE(info);
    // Tests for containment, because the pointer malloc returns need not be the start of its
    // mapping.
    if (heap >= info->base_address && heap < info->base_address + info->region_size)
      heap_info = info->protect == md::kPageReadWrite && info->type == md::kMemPrivate;
  }
  EXPECT_TRUE(heap_info);
  // The full dump is a superset of the regular one.
  EXPECT_GT(dump.size(), DumpReader(test::ReadFileOrEmpty(regular)).size());
  ExpectStackwalkShowsCrash(full, "SIGSEGV /SEGV_MAPERR", "0x0");
}

// The threads of every task of |pid| in tracing stop ('t' in their stat).
int TracedThreads(pid_t pid) {
  int traced = 0;
  std::error_code error;
  // With the error code passed in, a process that has gone gives an empty iteration and a count of
  // 0 instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string stat = test::ReadFileOrEmpty(task.path() / "stat");
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so the last
    // closing one is the reliable mark. In "12 (a) b) t" it is at index 8, and the state letter is
    // two further on, at 10.
    const std::size_t paren = stat.rfind(')');
    traced += paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 't';
  }
  return traced;
}

// The thread records of |dump|'s thread list, their contexts' bytes
// appended: what a second dump from the same stop must repeat.
std::string ThreadRecords(const DumpReader& dump) {
  const auto where = dump.Stream(md::kThreadListStream);
  if (!where) return {};
  const auto header = dump.Read<md::ThreadListHeader>(where->rva);
  if (!header) return {};
  std::string records;
  for (std::uint32_t i = 0; i < header->number_of_threads; ++i) {
    const auto thread = dump.Read<md::Thread>(where->rva + sizeof *header + i * sizeof(md::Thread));
    if (!thread) return {};
    // The id is part of the record, so equal registers on different threads, or the same threads
    // in another order, do not compare as equal.
    records += std::to_string(thread->thread_id) + ":";
    records += dump.Bytes(thread->thread_context.rva, thread->thread_context.data_size);
  }
  return records;
}

// Held from the regular dump to the full one, the process is stopped once:
// it stays stopped between them, both dumps show the same threads in the
// same state, and Release() lets every thread go.
TEST(MinidumpWriterLinux, HeldProcess_BothDumpsFromOneStop) {
  CrashedChild child(Crash::kNullWrite);
  ASSERT_TRUE(child.ready());
  test::ScopedTempDir dir;
  const std::string regular = DumpPath(dir, "regular.dmp"), full = DumpPath(dir, "full.dmp");
  // Declared after the child so that it is destroyed first. If an ASSERT ends the test early, the
  // threads are let go before the child's destructor kills and reaps the process.
  HeldProcess held;
  StepTimes times;
  MinidumpRequest request = child.Request(kRegularDumpFlags);
  request.held = &held;
  request.step_times = &times;
  std::uint32_t error = 0;
  ASSERT_TRUE(WriteDump(request, regular, &error)) << std::strerror(error);
  EXPECT_EQ(TracedThreads(child.pid()), 1 + kIdleThreads) << "held between the dumps";
  // Only the flags change. The writer reuses the held state when process id and exception pointers
  // are the same as before; another value in either would make it stop the process again.
  request.flags = kFullMemoryDumpFlags;
  ASSERT_TRUE(WriteDump(request, full, &error)) << std::strerror(error);
  // Must come before ReleaseAndReap(), because a thread that is still stopped cannot react to the
  // eventfd.
  held.Release();
  EXPECT_EQ(TracedThreads(child.pid()), 0);
  EXPECT_TRUE(child.ReleaseAndReap());

  const std::string steps = times.Text();
  EXPECT_EQ(steps.find("attach "), steps.rfind("attach ")) << "stopped once: " << steps;
  EXPECT_NE(steps.find("full memory "), std::string::npos) << steps;
  const DumpReader regular_dump(test::ReadFileOrEmpty(regular)), full_dump(test::ReadFileOrEmpty(full));
  ExpectCrashDump(regular_dump, child, Crash::kNullWrite, 1 + kIdleThreads);
  ExpectCrashDump(full_dump, child, Crash::kNullWrite, 1 + kIdleThreads);
  // Needed before the comparison, since two dumps without readable threads would give two empty
  // strings and pass as equal.
  EXPECT_FALSE(ThreadRecords(regular_dump).empty());
  EXPECT_EQ(ThreadRecords(regular_dump), ThreadRecords(full_dump));
  ExpectStackwalkShowsCrash(full, "SIGSEGV /SEGV_MAPERR", "0x0");
}

TEST(MinidumpWriterLinux, RegularDump_AbortOnWorkerThread) {
  CrashedChild child(Crash::kAbortOnWorkerThread);
  ASSERT_TRUE(child.ready());
  // The main thread's id equals the process id, so a different id proves that the worker crashed.
  EXPECT_NE(child.message().tid, static_cast<std::uint64_t>(child.pid()));
  test::ScopedTempDir dir;
  const std::string path = DumpPath(dir, "abort.dmp");
  std::uint32_t error = 0;
  ASSERT_TRUE(WriteDump(child.Request(kRegularDumpFlags), path, &error)) << std::strerror(error);
  EXPECT_TRUE(child.ReleaseAndReap());

  const DumpReader dump(test::ReadFileOrEmpty(path));
  ExpectCrashDump(dump, child, Crash::kAbortOnWorkerThread, 2 + kIdleThreads);
  const auto exception = dump.Read<md::ExceptionStream>(dump.Stream(md::kExceptionStream)->rva);
  ASSERT_TRUE(exception);
  const auto context = dump.Read<md::ContextAmd64>(exception->thread_context.rva);
  ASSERT_TRUE(context);
  ExpectStackwalkShowsCrash(path, "SIGABRT", Hex(context->rip));
}

TEST(MinidumpWriterLinux, RegularDump_StackOverflowKeepsTheStack) {
  CrashedChild child(Crash::kStackOverflow);
  ASSERT_TRUE(child.ready());
  test::ScopedTempDir dir;
  const std::string path = DumpPath(dir, "overflow.dmp");
  std::uint32_t error = 0;
  ASSERT_TRUE(WriteDump(child.Request(kRegularDumpFlags), path, &error)) << std::strerror(error);
  EXPECT_TRUE(child.ReleaseAndReap());

  const DumpReader dump(test::ReadFileOrEmpty(path));
  ExpectCrashDump(dump, child, Crash::kStackOverflow, 1 + kIdleThreads);
  // The stack pointer lies below the stack's mapping; the stack is still
  // there, from the mapping's start up.
  const auto exception = dump.Read<md::ExceptionStream>(dump.Stream(md::kExceptionStream)->rva);
  ASSERT_TRUE(exception);
  const auto context = dump.Read<md::ContextAmd64>(exception->thread_context.rva);
  ASSERT_TRUE(context);
  for (const md::Thread& t : dump.List<md::Thread>(md::kThreadListStream)) {
    if (t.thread_id != child.message().tid) continue;
    // The stack must survive even though the stack pointer itself leads outside the mapping;
    // looking up the mapping by that address alone would find nothing to save.
    EXPECT_GE(t.stack.memory.data_size, 64u * 1024);
    // The subtraction is unsigned, so it also demands that the saved memory does not start below
    // the stack pointer: that would wrap to a huge number and fail. A start of 0x10000 with rsp
    // 0xfe00 gives 0x200, which passes.
    EXPECT_LT(t.stack.start_of_memory_range - context->rsp, 64u * 1024);
  }
  ExpectStackwalkShowsCrash(path, "SIGSEGV /SEGV_MAPERR",
                            Hex(exception->exception_record.exception_address));
}

TEST(MinidumpWriterLinux, UserStreams_WrittenUnderTheirType) {
  CrashedChild child(Crash::kNullWrite);
  ASSERT_TRUE(child.ready());
  test::ScopedTempDir dir;
  const std::string path = DumpPath(dir, "user.dmp");
  MinidumpRequest request = child.Request(kRegularDumpFlags);
  // One known type, one custom type and one the writer reserves for itself. The custom data begins
  // with a zero byte, so its length is given explicitly and the test shows that streams are copied
  // by size, not as C strings.
  request.user_streams = {{md::kCommentStreamA, "a comment"},
                          {0x10001234, std::string("\0\1\2", 3)},
                          {md::kThreadListStream, "not a thread list"}};
  std::uint32_t error = 0;
  ASSERT_TRUE(WriteDump(request, path, &error)) << std::strerror(error);
  EXPECT_TRUE(child.ReleaseAndReap());

  const DumpReader dump(test::ReadFileOrEmpty(path));
  ASSERT_TRUE(dump.valid());
  const auto comment = dump.Stream(md::kCommentStreamA);
  ASSERT_TRUE(comment);
  EXPECT_EQ(dump.Bytes(comment->rva, comment->data_size), "a comment");
  const auto custom = dump.Stream(0x10001234);
  ASSERT_TRUE(custom);
  EXPECT_EQ(dump.Bytes(custom->rva, custom->data_size), std::string_view("\0\1\2", 3));
  // A user stream may not replace one of the writer's own streams.
  EXPECT_EQ(dump.CountStreams(md::kThreadListStream), 1);
  // The thread count tells whose stream it is: the text supplied above could not be read as this
  // list.
  EXPECT_EQ(dump.List<md::Thread>(md::kThreadListStream).size(), 1u + kIdleThreads);
}

TEST(MinidumpWriterLinux, HostileCrashRecord_DumpWithoutException) {
  CrashedChild child(Crash::kNullWrite);
  ASSERT_TRUE(child.ready());
  test::ScopedTempDir dir;
  // A record whose addresses lead outside the process, then a record address
  // that is not mapped at all.
  const std::uint64_t records[] = {child.message().bogus_record_address, 0x10,
                                   ~std::uint64_t{0} - 4};
  for (std::uint64_t record : records) {
    const std::string path = DumpPath(dir, "hostile.dmp");
    MinidumpRequest request = child.Request(kFullMemoryDumpFlags);
    request.exception_pointers = record;
    std::uint32_t error = 0;
    ASSERT_TRUE(WriteDump(request, path, &error)) << std::strerror(error);
    const DumpReader dump(test::ReadFileOrEmpty(path));
    ASSERT_TRUE(dump.valid());
    EXPECT_EQ(dump.CountStreams(md::kExceptionStream), 0);
    // An unreadable record costs only the exception stream. The crashing thread is still listed,
    // with the registers it has while stopped in its handler.
    EXPECT_EQ(dump.List<md::Thread>(md::kThreadListStream).size(), 1u + kIdleThreads);
  }
  EXPECT_TRUE(child.ReleaseAndReap());
}

TEST(MinidumpWriterLinux, Fails_ProcessAlreadyReaped) {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Opened before waitpid(), while the pid still belongs to the child. The descriptor outlives the
  // reaping and then reports that its process has exited, which the writer turns into ESRCH.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  test::ScopedTempDir dir;
  MinidumpRequest request;
  request.process_id = static_cast<std::uint32_t>(pid);
  request.thread_id = static_cast<std::uint32_t>(pid);
  request.process_handle = static_cast<NativeHandleValue>(pidfd);
  std::uint32_t error = 0;
  EXPECT_FALSE(WriteDump(request, DumpPath(dir, "dead.dmp"), &error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ESRCH));
  close(pidfd);
}

TEST(MinidumpWriterLinux, Fails_HandleNamesAnotherProcessOrNoProcess) {
  CrashedChild child(Crash::kNullWrite);
  ASSERT_TRUE(child.ready());
  test::ScopedTempDir dir;
  std::uint32_t error = 0;
  MinidumpRequest other = child.Request(kRegularDumpFlags);
  // A live process, but not the one the pidfd names. The writer compares the two before it
  // attaches to anything, so neither process is stopped.
  other.process_id = static_cast<std::uint32_t>(getpid());
  EXPECT_FALSE(WriteDump(other, DumpPath(dir, "other.dmp"), &error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(EINVAL));

  platform::ScopedFile not_pidfd = platform::CreateFileForWriting(DumpPath(dir, "plain.txt"));
  MinidumpRequest plain = child.Request(kRegularDumpFlags);
  // A valid descriptor of the wrong kind: its fdinfo has no "Pid:" line, so the writer reports
  // EBADF and does not fall back to the process id.
  plain.process_handle = static_cast<NativeHandleValue>(not_pidfd.get());
  EXPECT_FALSE(WriteDump(plain, DumpPath(dir, "plain.dmp"), &error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(EBADF));
  EXPECT_TRUE(child.ReleaseAndReap());
}

TEST(MinidumpWriterLinux, Fails_FileNotWritable) {
  CrashedChild child(Crash::kNullWrite);
  ASSERT_TRUE(child.ready());
  test::ScopedTempDir dir;
  const std::string path = DumpPath(dir, "readonly.dmp");
  test::WriteFileOrFail(path, "");
  std::uint32_t error = 0;
  const int read_only = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // Calls the writer directly, because the WriteDump() helper would open the file for writing. The
  // process is stopped and read before the first write fails, so this also covers letting it go
  // after an error.
  EXPECT_FALSE(WriteMinidumpToFile(read_only, child.Request(kRegularDumpFlags), &error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(EBADF));
  close(read_only);

  // This device accepts being opened but fails writes with ENOSPC, which imitates a full disk
  // without filling one.
  const int full_disk = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full_disk, 0);
  EXPECT_FALSE(WriteMinidumpToFile(full_disk, child.Request(kFullMemoryDumpFlags), &error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ENOSPC));
  close(full_disk);
  // The failed dumps let the process go as well.
  EXPECT_TRUE(child.ReleaseAndReap());
}

}  // namespace
}  // namespace zq::minidump_writer
