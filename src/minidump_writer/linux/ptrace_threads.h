// Every thread of a process stopped with ptrace for the life of an object.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_PTRACE_THREADS_H_
#define ZQ_MINIDUMP_WRITER_LINUX_PTRACE_THREADS_H_

#include <sys/types.h>
#include <sys/user.h>

#include <vector>

namespace zq::minidump_writer::dump {

class PtraceThreads final {
 public:
  // Attaches to every thread of |pid| (PTRACE_SEIZE, PTRACE_INTERRUPT) and
  // waits for each to stop; threads that start meanwhile are attached too,
  // threads that exit are left out. At most kMaxThreads threads; a thread
  // that does not stop within the time-out is left out. Does not log.
  explicit PtraceThreads(pid_t pid);
  // Detaches from every thread, handing back a signal that arrived at the stop.
  ~PtraceThreads();
  PtraceThreads(const PtraceThreads&) = delete;
  PtraceThreads& operator=(const PtraceThreads&) = delete;

  static constexpr std::size_t kMaxThreads = 4096;

  // The stopped threads, main thread first (the kernel's order).
  const std::vector<pid_t>& threads() const { return stopped_; }
  // The errno of the failure when no thread could be stopped, else 0.
  int error() const { return error_; }

  // The general and the x87/SSE registers of a stopped thread; false when
  // ptrace refuses them.
  static bool GetRegisters(pid_t tid, user_regs_struct* regs);
  static bool GetFpRegisters(pid_t tid, user_fpregs_struct* fpregs);

 private:
  struct Tracee {
    pid_t tid;
    bool stopped;
    int pending_signal;  // a signal caught by the stop, delivered at detach
  };

  // Seizes the threads of |pid| not yet attached; false when none was new.
  bool AttachNewThreads(pid_t pid);
  // Waits (bounded) for every attached thread that has not stopped yet.
  void WaitForStops();

  std::vector<Tracee> tracees_;
  std::vector<pid_t> stopped_;
  int error_ = 0;
};

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_PTRACE_THREADS_H_
