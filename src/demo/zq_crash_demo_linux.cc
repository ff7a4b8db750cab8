/*
 * Supplies the Linux side of the demo's platform functions and the entry point, which hands its
 * arguments straight to Run. The functions do not call one another; what they leave in the process
 * is mapped pages, open descriptors and a loaded library. Two of them start from /proc/self/exe:
 * one runs the same program again as a child, the other finds the client library beside it.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "zq_crash_demo.h"

namespace zq::demo {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(gettid()); }

// Linux has no crash kinds of its own, and one layout of virtual calls.
bool IsPlatformCrashKind(std::string_view) { return false; }
void PrepareCrashKind(std::string_view) {}
void CrashPlatformKind(std::string_view) {}
bool CallPlatformPureCall() { return false; }

bool MapSeparatePages(unsigned count) {
  const long page = sysconf(_SC_PAGESIZE);
  for (unsigned i = 0; i < count; ++i) {
    void* address = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return false;
    // The write brings the page into memory and must come before mprotect, which makes the odd
    // pages read-only.
    static_cast<char*>(address)[0] = static_cast<char>(i);
    // Alternate protections keep the kernel from merging neighbours.
    if (i % 2 == 1) mprotect(address, static_cast<std::size_t>(page), PROT_READ);
  }
  return true;
}

// Left inheritable, as a careless application leaves its descriptors.
int OccupyEveryDescriptor() {
  for (int opened = 0;; ++opened) {
    // Only the per-process limit counts as success: with a limit of 1024 and 3 descriptors already
    // open the result is 1021.
    if (open("/dev/null", O_RDONLY) < 0) return errno == EMFILE ? opened : -1;
  }
}

std::string RunChildProcess(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // argv is complete before the fork, because the child of a threaded process may make only
  // async-signal-safe calls until execv.
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    execv("/proc/self/exe", argv.data());
    // _exit skips the exit handlers and the stdio buffers copied from the parent; a failed execv
    // reaches the parent as code 127.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const std::string who = "pid " + std::to_string(pid);
  if (WIFSIGNALED(status)) return who + " died of signal " + std::to_string(WTERMSIG(status));
  return who + " exited with code " + std::to_string(WEXITSTATUS(status));
}

bool SetSharedClientAnnotation(const std::string& key, const std::string& value) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return false;
  // readlink adds no terminator, so its result bounds the copy.
  std::string path(self, static_cast<std::size_t>(length));
  path = path.substr(0, path.rfind('/') + 1) + "libzq_crash_client.so";
  // Stays loaded: the annotations live in the library's own record.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  using SetSimple = int (*)(const char*, const char*);
  const auto set = reinterpret_cast<SetSimple>(dlsym(library, "zq_crash_annotations_set_simple"));
  return set != nullptr && set(key.c_str(), value.c_str()) == 0;
}

}  // namespace zq::demo

int main(int argc, char** argv) { return zq::demo::Run(argc, argv); }
