// Stands in for a program, runs it with the same arguments and inherited
// fds, and appends its peak resident memory (KiB) to a file. The program
// is ZQ_MAX_RSS_PROGRAM, the file ZQ_MAX_RSS_OUTPUT.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* program = std::getenv("ZQ_MAX_RSS_PROGRAM");
  const char* output = std::getenv("ZQ_MAX_RSS_OUTPUT");
  if (program == nullptr || output == nullptr || argc < 1) return 2;
  const pid_t pid = fork();
  if (pid == 0) {
    argv[0] = const_cast<char*>(program);
    execv(program, argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  if (FILE* out = std::fopen(output, "a")) {
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    std::fclose(out);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
