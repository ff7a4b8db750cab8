// A crashing program for the tests of restricted tracing: it can drop to
// another user, make itself non-dumpable, and then crashes in a known chain
// of functions (or asks for a dump without a crash) with the crash client
// installed.
//
//   restricted_crasher [--user=UID] [--non-dumpable] [--reporter=PATH]
//                      [--handoff=args|block] [--wait-ms=N] [--dump | --overflow]
//                      [--use-all-fds]
//
// --dump asks for a dump of the running process and prints
// "dumpable before=<n> after=<n>" with the dumpable state around it;
// --overflow crashes by overflowing the main thread's stack instead;
// --use-all-fds opens descriptors up to a lowered limit before it crashes.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zq_crash_client.h"

namespace {

struct Options {
  long user = -1;
  bool non_dumpable = false;
  bool dump = false;
  bool overflow = false;
  bool use_all_fds = false;
  std::string reporter;
  int handoff = ZQ_CRASH_CLIENT_HANDOFF_BLOCK;
  unsigned wait_ms = 30000;
};

bool ReadOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::size_t length = std::strlen(name);
      return argument.compare(0, length, name) == 0 ? argv[i] + length : nullptr;
    };
    if (const char* v = value("--user=")) {
      options->user = std::strtol(v, nullptr, 10);
    } else if (argument == "--non-dumpable") {
      options->non_dumpable = true;
    } else if (argument == "--dump") {
      options->dump = true;
    } else if (argument == "--overflow") {
      options->overflow = true;
    } else if (argument == "--use-all-fds") {
      options->use_all_fds = true;
    } else if (const char* v = value("--reporter=")) {
      options->reporter = v;
    } else if (const char* v = value("--handoff=")) {
      options->handoff = std::strcmp(v, "args") == 0 ? ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT : ZQ_CRASH_CLIENT_HANDOFF_BLOCK;
    } else if (const char* v = value("--wait-ms=")) {
      options->wait_ms = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else {
      std::fprintf(stderr, "restricted_crasher: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// Drops every privilege to |uid| (its group id the same number).
bool DropTo(long uid) {
  const auto id = static_cast<uid_t>(uid);
  return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

}  // namespace

// The chain the stack walks must show, outermost last. Kept out of line and
// apart so that each is a frame of its own.
extern "C" {
__attribute__((noinline)) void RestrictedCrashLeaf(volatile int* where) {
  *where = 42;
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void RestrictedCrashMiddle(int depth) {
  // Not null: the undefined-behaviour sanitizer would stop at a null store.
  volatile int* nowhere = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(depth) * 8 + 0x10);
  RestrictedCrashLeaf(nowhere);
  asm volatile("" ::: "memory");
}

// Recurses until the stack is gone.
__attribute__((noinline)) int RestrictedOverflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return RestrictedOverflow(depth + 1) + frame[0];
}

__attribute__((noinline)) void RestrictedCrashOuter(int depth) {
  RestrictedCrashMiddle(depth - 1);
  asm volatile("" ::: "memory");
}
}

int main(int argc, char** argv) {
  Options options;
  if (!ReadOptions(argc, argv, &options)) return 2;
  if (options.user >= 0 && !DropTo(options.user)) {
    std::perror("restricted_crasher: cannot change user");
    return 3;
  }
  if (options.non_dumpable && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::perror("restricted_crasher: PR_SET_DUMPABLE");
    return 3;
  }
  zq_crash_client_options client;
  zq_crash_client_options_init(&client);
  client.reporter_path = options.reporter.empty() ? nullptr : options.reporter.c_str();
  client.handoff = options.handoff;
  client.wait_timeout_ms = options.wait_ms;
  if (const int result = zq_crash_client_install(&client); result != ZQ_CRASH_CLIENT_OK) {
    std::fprintf(stderr, "restricted_crasher: install failed: %d\n", result);
    return 4;
  }
  if (options.dump) {
    const int before = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    const int result = zq_crash_client_dump_without_crash("restricted dump");
    const int after = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    std::printf("dump result=%d dumpable before=%d after=%d\n", result, before, after);
    std::fflush(stdout);
    return result == ZQ_CRASH_CLIENT_OK ? 0 : 5;
  }
  std::printf("crashing pid=%d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  if (options.use_all_fds) {
    const rlimit limit{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
  }
  if (options.overflow) return RestrictedOverflow(0);
  RestrictedCrashOuter(1);
  return 0;
}
