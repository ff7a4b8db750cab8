#include "trace_access_linux.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::client {

int AllowTracing() {
  const long previous = syscall(SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (previous < 0) return -1;
  if (previous != 1) syscall(SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0);
  return static_cast<int>(previous);
}

void RestoreTracing(int previous) {
  // prctl sets 0 or 1 only; a 2 (the kernel's suid_dumpable "root only")
  // goes back as 0, the nearer of the two for a process that had it.
  if (previous == 0 || previous == 2) syscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace zq::client
