// The crash client on Linux: install makes every fd, mapping and buffer that
// the signal handler (crash_handler_linux.cc) needs.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client_internal.h"
#include "crash_handler_linux.h"
#include "zq_crash_client.h"

extern char** environ;

namespace zq::client {
namespace {

constexpr char kDefaultReporterName[] = "zq_crash_reporter";
constexpr std::size_t kCrashSignalCount = std::size(kCrashSignals);
// The handler's frames are small; the rest is for the kernel's signal frame
// (several KiB with large vector registers) and sanitizer instrumentation.
constexpr std::size_t kMinimumSignalStack = 128 * 1024;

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

// What one install made; the handler sees only |state|.
struct Installation {
  CrashState state;
  CrashInfoBuffer crash_info;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  ScopedMapping shared_page;  // holds state.reporter_pid
  ScopedMapping stack;        // the alternate signal stack, a guard page first
  pid_t installing_thread = 0;
  bool stack_installed = false;
  stack_t previous_stack{};
  int actions_installed = 0;
  struct sigaction previous_actions[kCrashSignalCount] = {};

  Installation() = default;
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  ~Installation() {
    for (int fd : {state.process_fd, state.event_fd, state.block_fd, state.spare_fd, state.go_pipe[0],
                   state.go_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    if (state.block != nullptr) munmap(state.block, kBlockSize);
  }
};

// Serialises install, uninstall and set_crash_info.
std::mutex g_mutex;
Installation* g_installation = nullptr;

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

// Makes the fds, the block and the shared page. Returns a result code.
int MakeHandles(Installation& installation) {
  CrashState& state = installation.state;
  state.process_fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));  // always close-on-exec
  if (state.process_fd < 0) return ZQ_CRASH_CLIENT_ERROR_PROCESS_HANDLE;
  state.event_fd = eventfd(0, EFD_CLOEXEC);
  if (state.event_fd < 0 || pipe2(state.go_pipe, O_CLOEXEC) != 0) return ZQ_CRASH_CLIENT_ERROR_EVENT;
  // Held for the pidfd that the handler opens on the reporter: a process that
  // has used up its descriptors by then is reported all the same.
  state.spare_fd = fcntl(state.event_fd, F_DUPFD_CLOEXEC, 0);
  if (state.spare_fd < 0) return ZQ_CRASH_CLIENT_ERROR_EVENT;
  state.block_fd = memfd_create("zq_crash_handoff", MFD_CLOEXEC);
  if (state.block_fd < 0 || ftruncate(state.block_fd, kBlockSize) != 0) return ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK;
  void* block = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, state.block_fd, 0);
  if (block == MAP_FAILED) return ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK;
  state.block = static_cast<std::uint8_t*>(block);
  // Shared with the middle process that starts the reporter and reports its pid.
  if (!installation.shared_page.Map(PageSize(), MAP_SHARED)) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  state.reporter_pid = reinterpret_cast<volatile pid_t*>(installation.shared_page.data());
  return ZQ_CRASH_CLIENT_OK;
}

// Copies the path, the environment and the argument vector of the reporter.
int PrepareReporterStart(Installation& installation, const Settings& settings) {
  CrashState& state = installation.state;
  const std::string path = settings.reporter_path.empty() ? DefaultReporterPath() : settings.reporter_path;
  if (path.empty() || path.size() >= sizeof state.reporter_path) return ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH;
  std::memcpy(state.reporter_path, path.c_str(), path.size() + 1);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    installation.environment.emplace_back(*entry);
  }
  for (std::string& entry : installation.environment) installation.envp.push_back(entry.data());
  installation.envp.push_back(nullptr);
  state.envp = installation.envp.data();
  state.handoff = settings.handoff;
  if (settings.handoff == ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT) {
    state.argv[0] = state.argument_text;
    state.argv[1] = nullptr;
  } else {
    state.argv[0] = state.reporter_path;
    state.argv[1] = state.switch_text;
    state.argv[2] = nullptr;
  }
  state.wait_ms = settings.wait_ms;
  state.crash_info = &installation.crash_info;
  state.pid = getpid();
  return ZQ_CRASH_CLIENT_OK;
}

// Gives the calling thread an alternate signal stack unless it has one large
// enough, so that a stack overflow can still be handled.
int InstallSignalStack(Installation& installation) {
  const std::size_t page = PageSize();
  std::size_t size = std::max<std::size_t>(kMinimumSignalStack, 4 * static_cast<std::size_t>(sysconf(_SC_SIGSTKSZ)));
  size = (size + page - 1) / page * page;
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
}  // namespace zq::client

using zq::client::g_installation;
using zq::client::g_mutex;
using zq::client::Installation;

extern "C" {

int zq_crash_client_install(const zq_crash_client_options* options) {
  zq::client::Settings settings;
  if (const int result = zq::client::ReadOptions(options, &settings); result != ZQ_CRASH_CLIENT_OK) return result;
  std::lock_guard lock(g_mutex);
  if (g_installation != nullptr) {
    if (g_installation->state.pid == getpid()) return ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED;
    zq::client::Remove(std::unique_ptr<Installation>(std::exchange(g_installation, nullptr)), false);
  }
  auto installation = std::make_unique<Installation>();
  int result = zq::client::MakeHandles(*installation);
  if (result == ZQ_CRASH_CLIENT_OK) result = zq::client::PrepareReporterStart(*installation, settings);
  if (result == ZQ_CRASH_CLIENT_OK) result = zq::client::InstallSignalStack(*installation);
  if (result == ZQ_CRASH_CLIENT_OK) {
    zq::client::SetCrashState(&installation->state);
    result = zq::client::InstallActions(*installation);
  }
  if (result != ZQ_CRASH_CLIENT_OK) {
    zq::client::Remove(std::move(installation), true);
    return result;
  }
  g_installation = installation.release();
  return ZQ_CRASH_CLIENT_OK;
}

int zq_crash_client_set_crash_info(const char* utf8, size_t length) {
  if (utf8 == nullptr && length != 0) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(g_mutex);
  if (g_installation == nullptr) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  return g_installation->crash_info.Set(utf8, length) ? ZQ_CRASH_CLIENT_OK : ZQ_CRASH_CLIENT_ERROR_TRUNCATED;
}

int zq_crash_client_uninstall(void) {
  std::lock_guard lock(g_mutex);
  if (g_installation == nullptr) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  const bool own = g_installation->state.pid == getpid();
  zq::client::Remove(std::unique_ptr<Installation>(std::exchange(g_installation, nullptr)), own);
  return ZQ_CRASH_CLIENT_OK;
}

}  // extern "C"
