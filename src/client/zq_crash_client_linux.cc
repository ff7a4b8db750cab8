// The crash client on Linux: install makes every fd, mapping and buffer that
// the signal handler (crash_handler_linux.cc) needs.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_internal.h"
#include "crash_annotations_layout.h"
#include "crash_handler_linux.h"
#include "hang_watch_linux.h"
#include "process_dump_linux.h"
#include "signal_stack_linux.h"
#include "zq_crash_client.h"

extern char** environ;

namespace zq::client {
namespace {

constexpr char kDefaultReporterName[] = "zq_crash_reporter";
constexpr std::size_t kCrashSignalCount = std::size(kCrashSignals);
// A dump holds its subject's thread at most the reporter's wait and this.
constexpr std::uint32_t kDumpHoldAllowanceMs = 30000;

// An anonymous mapping, unmapped when destroyed unless leaked.
class ScopedMapping final {
 public:
  ScopedMapping() = default;
  ~ScopedMapping() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  ScopedMapping(const ScopedMapping&) = delete;
  ScopedMapping& operator=(const ScopedMapping&) = delete;

  // Maps |size| bytes, MAP_PRIVATE or MAP_SHARED as |sharing| says. Returns
  // false on failure.
  bool Map(std::size_t size, int sharing) {
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(address);
    size_ = size;
    return true;
  }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Gives the mapping up without unmapping it.
  void Leak() { data_ = nullptr; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Closes the hand-off fds of |state| and unmaps its block.
void CloseHandoff(CrashState& state) {
  for (int* fd : {&state.process_fd, &state.event_fd, &state.block_fd, &state.spare_fd, &state.go_pipe[0],
                  &state.go_pipe[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (state.block != nullptr) munmap(state.block, kBlockSize);
  state.block = nullptr;
  if (state.spawn_stacks != nullptr) munmap(state.spawn_stacks, kSpawnStacksSize);
  state.spawn_stacks = nullptr;
}

// What one install made; the handler sees only |state|.
struct Installation final : InstallationBase {
  CrashState state;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  ScopedMapping shared_page;  // holds state.reporter_pid
  ScopedMapping stack;        // the alternate signal stack, a guard page first
  pid_t installing_thread = 0;
  bool stack_installed = false;
  stack_t previous_stack{};
  int actions_installed = 0;
  struct sigaction previous_actions[kCrashSignalCount] = {};

  ~Installation() override { CloseHandoff(state); }
};

// What one dump made: the installed state with fds and a block of its own.
struct Dump final : DumpBase {
  CrashState state;

  ~Dump() override { CloseHandoff(state); }
};

// g_installation as this system's installation.
Installation* Installed() { return static_cast<Installation*>(g_installation); }

// Takes g_installation over, leaving nullptr.
std::unique_ptr<Installation> TakeInstallation() {
  return std::unique_ptr<Installation>(static_cast<Installation*>(std::exchange(g_installation, nullptr)));
}

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// "zq_crash_reporter" in the directory of /proc/self/exe; empty on failure.
std::string DefaultReporterPath() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof buffer)) return {};
  const std::string path(buffer, static_cast<std::size_t>(length));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1) + kDefaultReporterName;
}

// |path| as an absolute path: as it is when it starts with '/', else below
// the working directory (lexically; the file need not exist). Empty when
// the working directory is unknown.
std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string directory(PATH_MAX, '\0');
  while (getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE || directory.size() >= (std::size_t{1} << 20)) return {};
    directory.resize(directory.size() * 2);
  }
  directory.resize(std::strlen(directory.c_str()));
  // getcwd of a directory that is no longer reachable starts otherwise.
  if (!directory.starts_with('/')) return {};
  if (!directory.ends_with('/')) directory.push_back('/');
  return directory + path;
}

// Makes the three fds handed to the reporter, the go pipe and the block's
// mapping. Returns a result code.
int MakeHandoff(CrashState& state) {
  state.process_fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));  // always close-on-exec
  if (state.process_fd < 0) return ZQ_CRASH_CLIENT_ERROR_PROCESS_HANDLE;
  state.event_fd = eventfd(0, EFD_CLOEXEC);
  if (state.event_fd < 0 || pipe2(state.go_pipe, O_CLOEXEC) != 0) return ZQ_CRASH_CLIENT_ERROR_EVENT;
  state.block_fd = memfd_create("zq_crash_handoff", MFD_CLOEXEC);
  if (state.block_fd < 0 || ftruncate(state.block_fd, kBlockSize) != 0) return ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK;
  void* block = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, state.block_fd, 0);
  if (block == MAP_FAILED) return ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK;
  state.block = static_cast<std::uint8_t*>(block);
#if ZQ_START_REPORTER_IN_SHARED_MEMORY
  // The starting processes' stacks, each above a guard page.
  void* stacks = mmap(nullptr, kSpawnStacksSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (stacks == MAP_FAILED) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  state.spawn_stacks = static_cast<char*>(stacks);
  if (mprotect(state.spawn_stacks, kSpawnGuardSize, PROT_NONE) != 0 ||
      mprotect(state.spawn_stacks + kSpawnGuardSize + kSpawnStackSize, kSpawnGuardSize, PROT_NONE) != 0) {
    return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  }
#endif
  return ZQ_CRASH_CLIENT_OK;
}

// Makes the hand-off, the spare fd and the shared page. Returns a result code.
int MakeHandles(Installation& installation) {
  CrashState& state = installation.state;
  if (const int result = MakeHandoff(state); result != ZQ_CRASH_CLIENT_OK) return result;
  // Held for the pidfd that the handler opens on the reporter: a process that
  // has used up its descriptors by then is reported all the same.
  state.spare_fd = fcntl(state.event_fd, F_DUPFD_CLOEXEC, 0);
  if (state.spare_fd < 0) return ZQ_CRASH_CLIENT_ERROR_EVENT;
  // Shared with the middle process that starts the reporter and reports its pid.
  if (!installation.shared_page.Map(PageSize(), MAP_SHARED)) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  state.reporter_pid = reinterpret_cast<volatile pid_t*>(installation.shared_page.data());
  return ZQ_CRASH_CLIENT_OK;
}

// Copies the path, the environment and the argument vector of the reporter;
// the paths made absolute, the installation folder added to the environment.
int PrepareReporterStart(Installation& installation, const Settings& settings) {
  CrashState& state = installation.state;
  const std::string path =
      settings.reporter_path.empty() ? DefaultReporterPath() : AbsolutePath(settings.reporter_path);
  if (path.empty() || path.size() >= sizeof state.reporter_path) return ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH;
  std::memcpy(state.reporter_path, path.c_str(), path.size() + 1);
  const std::string install_dir = settings.install_dir.empty() ? std::string() : AbsolutePath(settings.install_dir);
  if (!settings.install_dir.empty() && (install_dir.empty() || install_dir.size() > kMaxInstallDirLength)) {
    return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR;
  }
  const std::string install_dir_prefix = std::string(kInstallDirVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (install_dir.empty() || !std::string_view(*entry).starts_with(install_dir_prefix)) {
      installation.environment.emplace_back(*entry);
    }
  }
  if (!install_dir.empty()) installation.environment.push_back(install_dir_prefix + install_dir);
  for (std::string& entry : installation.environment) installation.envp.push_back(entry.data());
  installation.envp.push_back(nullptr);
  state.envp = installation.envp.data();
  state.handoff = settings.handoff;
  PointReporterArguments(state);
  state.wait_ms = settings.wait_ms;
  state.crash_info = &installation.crash_info;
  state.pid = getpid();
  return ZQ_CRASH_CLIENT_OK;
}

// Gives the calling thread an alternate signal stack unless it has one large
// enough, so that a stack overflow can still be handled.
int InstallSignalStack(Installation& installation) {
  const std::size_t page = PageSize();
  const std::size_t size = SignalStackSize();
  installation.installing_thread = CurrentThreadId();
  if (sigaltstack(nullptr, &installation.previous_stack) != 0) return ZQ_CRASH_CLIENT_ERROR_HANDLER;
  if ((installation.previous_stack.ss_flags & SS_DISABLE) == 0 && installation.previous_stack.ss_size >= size) {
    return ZQ_CRASH_CLIENT_OK;
  }
  if (!installation.stack.Map(size + page, MAP_PRIVATE)) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  mprotect(installation.stack.data(), page, PROT_NONE);  // overflowing the signal stack faults
  stack_t stack{};
  stack.ss_sp = installation.stack.data() + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) return ZQ_CRASH_CLIENT_ERROR_HANDLER;
  installation.stack_installed = true;
  return ZQ_CRASH_CLIENT_OK;
}

void RestoreActions(Installation& installation) {
  for (int i = installation.actions_installed - 1; i >= 0; --i) {
    sigaction(kCrashSignals[i], &installation.previous_actions[i], nullptr);
  }
  installation.actions_installed = 0;
}

int InstallActions(Installation& installation) {
  struct sigaction action {};
  action.sa_sigaction = HandleCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Nothing else interrupts the crashing thread while it reports.
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < kCrashSignalCount; ++i) {
    if (sigaction(kCrashSignals[i], &action, &installation.previous_actions[i]) != 0) {
      RestoreActions(installation);
      return ZQ_CRASH_CLIENT_ERROR_HANDLER;
    }
    installation.actions_installed = static_cast<int>(i) + 1;
  }
  return ZQ_CRASH_CLIENT_OK;
}

// Undoes an installation made by this process (|own|) or inherited through
// fork(), and frees it. The signal stack is freed only on the thread that
// installed it; any other thread may still have it set.
void Remove(std::unique_ptr<Installation> installation, bool own) {
  RestoreActions(*installation);
  SetCrashState(nullptr);
  if (installation->stack_installed) {
    if (own && CurrentThreadId() == installation->installing_thread) {
      stack_t current{};
      sigaltstack(nullptr, &current);
      if (current.ss_sp == installation->stack.data() + PageSize()) {
        sigaltstack(&installation->previous_stack, nullptr);
      }
    } else {
      installation->stack.Leak();
    }
  }
}

}  // namespace

std::unique_ptr<DumpBase> NewDump() { return std::make_unique<Dump>(); }

// The dump's state is the installation's with fds and a block of its own;
// only the installing process dumps (not a child inheriting it by fork()).
int PrepareDumpState(const InstallationBase& installed, DumpBase& made) {
  const Installation& installation = static_cast<const Installation&>(installed);
  if (installation.state.pid != getpid()) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  Dump& dump = static_cast<Dump&>(made);
  dump.state = installation.state;
  CrashState& state = dump.state;
  for (int* fd : {&state.process_fd, &state.event_fd, &state.block_fd, &state.spare_fd, &state.go_pipe[0],
                  &state.go_pipe[1]}) {
    *fd = -1;
  }
  state.block = nullptr;
  state.spawn_stacks = nullptr;
  state.crash_info = nullptr;
  state.dump_info = dump.crash_info.data();
  state.dump_info_length = dump.crash_info.size();
  PointReporterArguments(state);
  return MakeHandoff(state);
}

bool HandOverToReporter(DumpBase& dump, DumpSubjectSource& source) {
  DumpSubject subject;
  bool released = false;
  if (source.Take(&subject)) {
    released = HandOverDump(static_cast<Dump&>(dump).state, subject.thread, subject.info, subject.context);
    source.Release();
  }
  return released;
}

void RemoveInstallation() {
  SetNewThreadsGetSignalStacks(false);
  const bool own = Installed()->state.pid == getpid();
  Remove(TakeInstallation(), own);
}

std::uint32_t DumpHoldLimitMs() {
  std::lock_guard lock(g_install_mutex);
  return g_installation != nullptr ? Installed()->state.wait_ms + kDumpHoldAllowanceMs : 0;
}

}  // namespace zq::client

using zq::client::g_installation;
using zq::client::g_install_mutex;
using zq::client::Installation;

extern "C" {

int zq_crash_client_install(const zq_crash_client_options* options) {
  zq::client::Settings settings;
  if (const int result = zq::client::ReadOptions(options, &settings); result != ZQ_CRASH_CLIENT_OK) return result;
  std::lock_guard lock(g_install_mutex);
  if (g_installation != nullptr) {
    if (zq::client::Installed()->state.pid == getpid()) return ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED;
    zq::client::Remove(zq::client::TakeInstallation(), false);
  }
  auto installation = std::make_unique<Installation>();
  int result = zq::client::MakeHandles(*installation);
  if (result == ZQ_CRASH_CLIENT_OK) result = zq::client::PrepareReporterStart(*installation, settings);
  if (result == ZQ_CRASH_CLIENT_OK) result = zq::client::InstallSignalStack(*installation);
  installation->dump_reason = zq::client::StringAnnotationNode(zq::client::kDumpReasonAnnotation);
  installation->hang_time = zq::client::StringAnnotationNode(zq::client::kHangTimeAnnotation);
  if (result == ZQ_CRASH_CLIENT_OK) {
    zq::client::SetCrashState(&installation->state);
    result = zq::client::InstallActions(*installation);
  }
  if (result != ZQ_CRASH_CLIENT_OK) {
    zq::client::Remove(std::move(installation), true);
    return result;
  }
  g_installation = installation.release();
  zq::client::SetNewThreadsGetSignalStacks(true);
  zq::client::PublishApplicationAnnotations(settings);
  return ZQ_CRASH_CLIENT_OK;
}

int zq_crash_client_init_thread(void) { return zq::client::GiveThreadSignalStack(); }

// getcontext keeps the caller's frame: the context stays valid while
// RunDump runs below it.
int zq_crash_client_dump_without_crash(const char* reason) {
  if (reason == nullptr || reason[0] == '\0') return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  // This thread as the reporter will show it: its registers here, its stack
  // from this frame up, as a signal SIGTRAP that it sent itself.
  siginfo_t info{};
  info.si_signo = SIGTRAP;
  info.si_code = SI_USER;
  info.si_pid = getpid();
  info.si_uid = getuid();
  ucontext_t context{};
  getcontext(&context);
#if defined(__x86_64__)
  // getcontext keeps the x87 environment and MXCSR only: the whole FXSAVE
  // image, 16-byte aligned as the reporter expects.
  alignas(16) _libc_fpstate floating_point{};
  asm volatile("fxsave64 %0" : "=m"(floating_point));
  context.uc_mcontext.fpregs = &floating_point;
#endif
  zq::client::CapturedHere<zq::client::DumpSubjectSource, zq::client::DumpSubject> here(
      {static_cast<long>(syscall(SYS_gettid)), &info, &context});
  return zq::client::RunDump(reason, 0, here);
}

}  // extern "C"
