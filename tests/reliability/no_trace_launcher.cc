// Starts the reporter where it may not trace: installs a seccomp filter that
// fails ptrace and process_vm_readv with EPERM (as Yama's mode 3 or a
// container's profile would refuse them), then executes the program that
// ZQ_NO_TRACE_REPORTER names with this process's arguments and fds. The
// crash client starts it in the reporter's place.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int, char** argv) {
  const char* reporter = std::getenv("ZQ_NO_TRACE_REPORTER");
  if (reporter == nullptr) {
    std::fputs("no_trace_launcher: ZQ_NO_TRACE_REPORTER is not set\n", stderr);
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::perror("no_trace_launcher: seccomp");
    return 3;
  }
  // A sanitizer build's leak check stops the threads at exit with ptrace,
  // which the filter refuses: it would fail every run.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(sanitizer_options != nullptr ? sanitizer_options : "") + ":detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  execv(reporter, argv);
  std::perror("no_trace_launcher: execv");
  return 127;
}
