#include "minidump_writer/linux/ptrace_threads.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace zq::minidump_writer::dump {
namespace {

// Attach passes: each pass attaches the threads listed and waits for them;
// the walk ends on a pass that finds no new thread.
constexpr int kMaxPasses = 16;
// How long the threads of one pass may take to stop.
constexpr auto kStopTimeout = std::chrono::seconds(2);

// Thread ids listed in /proc/<pid>/task; false when it cannot be read.
bool ListThreads(pid_t pid, std::vector<pid_t>* tids) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    pid_t tid = 0;
    const auto end = name + std::strlen(name);
    const auto result = std::from_chars(name, end, tid);
    if (result.ec == std::errc() && result.ptr == end && tid > 0) tids->push_back(tid);
  }
  closedir(dir);
  // The main thread first, as the kernel lists it; the others in order.
  std::sort(tids->begin(), tids->end(), [pid](pid_t a, pid_t b) {
    if ((a == pid) != (b == pid)) return a == pid;
    return a < b;
  });
  return true;
}

}  // namespace

PtraceThreads::PtraceThreads(pid_t pid) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (!AttachNewThreads(pid)) break;
    WaitForStops();
  }
  for (const Tracee& t : tracees_)
    if (t.stopped) stopped_.push_back(t.tid);
  if (!stopped_.empty())
    error_ = 0;
  else if (error_ == 0)
    error_ = ESRCH;
}

PtraceThreads::~PtraceThreads() {
  for (const Tracee& t : tracees_) {
    // A thread that never stopped cannot be detached; the kernel lets it go
    // when this process ends.
    if (t.stopped)
      ptrace(PTRACE_DETACH, t.tid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(t.pending_signal)));
  }
}

bool PtraceThreads::AttachNewThreads(pid_t pid) {
  std::vector<pid_t> tids;
  if (!ListThreads(pid, &tids)) return false;
  bool found_new = false;
  for (pid_t tid : tids) {
    if (tracees_.size() >= kMaxThreads) break;
    const bool known = std::any_of(tracees_.begin(), tracees_.end(),
                                   [tid](const Tracee& t) { return t.tid == tid; });
    if (known) continue;
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
      // ESRCH: the thread has exited meanwhile. Anything else (EPERM) is
      // kept to explain a dump that cannot be made.
      if (errno != ESRCH && error_ == 0) error_ = errno;
      continue;
    }
    tracees_.push_back({tid, false, 0});
    found_new = true;
    ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  }
  return found_new;
}

void PtraceThreads::WaitForStops() {
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    bool waiting = false;
    for (auto it = tracees_.begin(); it != tracees_.end();) {
      if (it->stopped) {
        ++it;
        continue;
      }
      int status = 0;
      const pid_t r = waitpid(it->tid, &status, __WALL | WNOHANG);
      if (r == 0 || (r < 0 && errno == EINTR)) {
        waiting = true;
        ++it;
      } else if (r == it->tid && WIFSTOPPED(status)) {
        it->stopped = true;
        // A stop other than the interrupt (a signal-delivery stop) holds a
        // signal that the thread must still receive.
        if ((status >> 16) != PTRACE_EVENT_STOP) it->pending_signal = WSTOPSIG(status);
        ++it;
      } else {
        it = tracees_.erase(it);  // exited, or not ours any more
      }
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

bool PtraceThreads::GetRegisters(pid_t tid, user_regs_struct* regs) {
  return ptrace(PTRACE_GETREGS, tid, nullptr, regs) == 0;
}

bool PtraceThreads::GetFpRegisters(pid_t tid, user_fpregs_struct* fpregs) {
  return ptrace(PTRACE_GETFPREGS, tid, nullptr, fpregs) == 0;
}

}  // namespace zq::minidump_writer::dump
