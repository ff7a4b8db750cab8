// zq_crash_demo: an application that installs the crash client and crashes on
// request, to exercise the reporter end to end.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/crash_annotations_layout.h"
#include "client/breadcrumbs.h"
#include "client/zq_crash_annotations.h"
#include "client/zq_crash_attachments.h"
#include "client/zq_crash_breadcrumbs.h"
#include "client/zq_crash_consent.h"
#include "client/zq_crash_client.h"
#include "zq_crash_demo.h"

namespace zq::demo {

// Opens descriptors until the limit refuses one; returns how many it opened,
// or -1 when something else stopped it or the platform has no such limit.
// Defined in zq_crash_demo_<platform>.cc.
int OccupyEveryDescriptor();

namespace {

constexpr char kUsage[] =
    "Usage: zq_crash_demo [options]\n"
    "Installs the crash client, prepares the process as asked and crashes.\n"
    "Without --crash it installs, reports success and exits 0.\n"
    "\n"
    "  --crash=KIND       segv, access-violation (the same as segv on Linux), abort,\n"
    "                     fpe (integer division by zero), ill (trap instruction),\n"
    "                     stack-overflow (unbounded recursion), purecall (a pure\n"
    "                     virtual function called), cpp-exception (a C++ exception\n"
    "                     that nothing catches), terminate (std::terminate); on\n"
    "                     Windows also invalid-parameter (a C run-time function\n"
    "                     given a null pointer), fast-fail, stack-buffer-overrun\n"
    "                     (the fast fail of a broken stack cookie), heap-corruption\n"
    "  --crash-thread=main|worker  the thread that crashes: this program's main\n"
    "                     thread (default) or a worker thread that it starts\n"
    "  --dump-without-crash=REASON  instead of crashing, has the reporter\n"
    "                     capture the running process with this reason, then\n"
    "                     exits 0 (4 when the reporter did not release a dump)\n"
    "  --dump-threads=N   with --dump-without-crash: N worker threads (at most 64)\n"
    "                     dump at once instead of the --crash-thread thread\n"
    "  --hang=MS          instead of crashing, the main thread is watched for hangs,\n"
    "                     stops checking in for MS milliseconds, then checks in\n"
    "                     again and the program exits 0\n"
    "  --hang-timeout-ms=N  the watched thread's time-out (default 500)\n"
    "  --type=TYPE        marks this process as a child process of TYPE, as\n"
    "                     Electron's child processes are marked (e.g. renderer);\n"
    "                     the switch stays on this process's own command line,\n"
    "                     where the reporter reads it, and this process crashes\n"
    "  --threads=N        starts N extra threads that block before the crash\n"
    "                     (at most 4096)\n"
    "  --churn-threads=N  starts N threads that keep starting and ending short\n"
    "                     threads, also while the crash is being handled\n"
    "  --mappings=N       maps N separate pages (at most 65536) before the crash\n"
    "  --heap-mib=N       allocates N MiB filled with the 8-byte pattern\n"
    "                     0x5A51434841534844\n"
    "  --exhaust-fds      once prepared, opens descriptors until the process has\n"
    "                     none left under its limit (Linux; lower the limit with\n"
    "                     prlimit --nofile=N to keep their number small)\n"
    "  --handoff=args|block  the hand-off form (default block)\n"
    "  --crash-info=TEXT  the crash information text of the shared block\n"
    "  --annotation=KEY=VALUE  publishes a string annotation (repeatable)\n"
    "  --module-annotation=KEY=VALUE  publishes a simple annotation through the\n"
    "                     shared client library loaded at run time, a second\n"
    "                     module as a native add-on would be (repeatable)\n"
    "  --hostile-annotations=KIND  spoils this program's own annotations before\n"
    "                     the crash: cycle (a list node pointing to itself),\n"
    "                     huge (a value size of 4 GiB), signature (a wrong\n"
    "                     record signature)\n"
    "  --breadcrumbs=N    records N breadcrumbs (category \"demo\", message \"step I\")\n"
    "  --breadcrumb=CATEGORY=MESSAGE  records one breadcrumb (repeatable; after\n"
    "                     those of --breadcrumbs)\n"
    "  --attachment=PATH  names PATH as an attachment of the report (repeatable)\n"
    "  --upload-consent=given|withdrawn  records the user's answer about uploads\n"
    "                     (needs crash_report_app_name)\n"
    "  --hostile-breadcrumbs=KIND  spoils the breadcrumb ring before the crash:\n"
    "                     half (the newest left half-written), magic (a wrong\n"
    "                     header)\n"
    "  --reporter=PATH    the reporter (default: zq_crash_reporter beside this program)\n"
    "  --install-dir=PATH the application's installation folder, whose files the\n"
    "                     reporter lists (default: this program's folder)\n"
    "  --start-dir=DIR    changes the working directory to DIR before install\n"
    "  --chdir=DIR        changes the working directory to DIR after install\n"
    "  --wait-ms=N        longest wait for the reporter's release (default 60000)\n"
    "  --spawn-renderer   stays the main process: starts a copy of itself with\n"
    "                     --type=renderer and the other options, waits for it and\n"
    "                     tells how it ended; exits 0 unless it cannot start it\n"
    "  --pause            once prepared, prints \"zq_crash_demo: pid N ready\" and\n"
    "                     waits until standard input closes before going on\n"
    "  --help             this text\n"
    "  --version          the program's version\n"
    "\n"
    "Exit codes: 0 done without a crash, 1 the client could not be installed,\n"
    "2 bad options, 3 the crash did not end the process, 4 a dump was not\n"
    "released; after a crash the\n"
    "process dies of the crash's signal (Windows: its exception code is the\n"
    "exit code; abort() exits with 3).\n";

constexpr std::uint64_t kHeapPattern = 0x5A51434841534844ULL;

struct Options {
  std::string crash;
  bool crash_on_worker = false;
  bool dump = false;
  std::string dump_reason;
  unsigned dump_threads = 0;
  unsigned hang_ms = 0;
  unsigned hang_timeout_ms = 500;
  std::string type;
  unsigned threads = 0;
  unsigned churn_threads = 0;
  unsigned mappings = 0;
  unsigned heap_mib = 0;
  bool exhaust_fds = false;
  zq_crash_client_handoff handoff = ZQ_CRASH_CLIENT_HANDOFF_BLOCK;
  bool has_crash_info = false;
  std::string crash_info;
  std::vector<std::pair<std::string, std::string>> annotations;
  std::vector<std::pair<std::string, std::string>> module_annotations;
  std::string hostile_annotations;
  unsigned breadcrumbs = 0;
  std::vector<std::pair<std::string, std::string>> breadcrumb_texts;
  std::string hostile_breadcrumbs;
  std::vector<std::string> attachments;
  std::string upload_consent;
  std::string reporter;
  std::string install_dir;
  std::string start_dir;
  std::string chdir;
  std::uint32_t wait_ms = 0;
  bool pause = false;
  bool help = false;
  bool version = false;
  bool spawn_renderer = false;
};

bool ParseUnsigned(std::string_view text, unsigned* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && stop == end;
}

bool IsCrashKind(std::string_view kind) {
  for (std::string_view known : {"segv", "access-violation", "abort", "fpe", "ill", "stack-overflow", "purecall",
                                  "cpp-exception", "terminate"}) {
    if (kind == known) return true;
  }
  return IsPlatformCrashKind(kind);
}

// Reads the options; on a bad one prints what is wrong and returns false.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : argument.substr(equals + 1);
    bool ok = true;
    if (argument == "--pause") {
      options->pause = true;
      continue;
    }
    if (argument == "--version") {
      options->version = true;
      continue;
    }
    if (argument == "--spawn-renderer") {
      options->spawn_renderer = true;
      continue;
    }
    if (argument == "--exhaust-fds") {
      options->exhaust_fds = true;
      continue;
    }
    if (argument == "--help") {
      options->help = true;
    } else if (name == "--crash") {
      options->crash = value;
      ok = IsCrashKind(value);
    } else if (name == "--crash-thread") {
      ok = value == "main" || value == "worker";
      options->crash_on_worker = value == "worker";
    } else if (name == "--dump-without-crash") {
      options->dump = true;
      options->dump_reason = value;
      ok = !value.empty();
    } else if (name == "--dump-threads") {
      ok = ParseUnsigned(value, &options->dump_threads) && options->dump_threads >= 1 && options->dump_threads <= 64;
    } else if (name == "--hang") {
      ok = ParseUnsigned(value, &options->hang_ms) && options->hang_ms > 0 && options->hang_ms <= 600000;
    } else if (name == "--hang-timeout-ms") {
      ok = ParseUnsigned(value, &options->hang_timeout_ms) && options->hang_timeout_ms > 0;
    } else if (name == "--type") {
      options->type = value;
      ok = !value.empty();
    } else if (name == "--threads") {
      ok = ParseUnsigned(value, &options->threads) && options->threads <= 4096;
    } else if (name == "--churn-threads") {
      ok = ParseUnsigned(value, &options->churn_threads) && options->churn_threads <= 64;
    } else if (name == "--mappings") {
      ok = ParseUnsigned(value, &options->mappings) && options->mappings <= 65536;
    } else if (name == "--heap-mib") {
      ok = ParseUnsigned(value, &options->heap_mib) && options->heap_mib <= 65536;
    } else if (name == "--handoff") {
      ok = value == "args" || value == "block";
      options->handoff = value == "args" ? ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT : ZQ_CRASH_CLIENT_HANDOFF_BLOCK;
    } else if (name == "--crash-info" && equals != std::string_view::npos) {
      options->has_crash_info = true;
      options->crash_info = value;
    } else if (name == "--annotation") {
      const auto split = value.find('=');
      ok = split != 0 && split != std::string_view::npos;
      if (ok) options->annotations.emplace_back(value.substr(0, split), value.substr(split + 1));
    } else if (name == "--module-annotation") {
      const auto split = value.find('=');
      ok = split != 0 && split != std::string_view::npos;
      if (ok) options->module_annotations.emplace_back(value.substr(0, split), value.substr(split + 1));
    } else if (name == "--hostile-annotations") {
      options->hostile_annotations = value;
      ok = value == "cycle" || value == "huge" || value == "signature";
    } else if (name == "--breadcrumbs") {
      ok = ParseUnsigned(value, &options->breadcrumbs);
    } else if (name == "--breadcrumb") {
      const auto split = value.find('=');
      ok = split != std::string_view::npos;
      if (ok) options->breadcrumb_texts.emplace_back(value.substr(0, split), value.substr(split + 1));
    } else if (name == "--upload-consent") {
      options->upload_consent = value;
      ok = value == "given" || value == "withdrawn";
    } else if (name == "--attachment") {
      options->attachments.emplace_back(value);
    } else if (name == "--hostile-breadcrumbs") {
      options->hostile_breadcrumbs = value;
      ok = value == "half" || value == "magic";
    } else if (name == "--reporter") {
      options->reporter = value;
      ok = !value.empty();
    } else if (name == "--install-dir" || name == "--start-dir" || name == "--chdir") {
      std::string& path = name == "--install-dir" ? options->install_dir
                          : name == "--start-dir" ? options->start_dir
                                                  : options->chdir;
      path = value;
      ok = !value.empty();
    } else if (name == "--wait-ms") {
      unsigned wait = 0;
      ok = ParseUnsigned(value, &wait) && wait > 0;
      options->wait_ms = wait;
    } else {
      std::fprintf(stderr, "zq_crash_demo: unknown option '%s'; see --help\n", argv[i]);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "zq_crash_demo: bad value in '%s'; see --help\n", argv[i]);
      return false;
    }
  }
  return true;
}

// Kept reachable so that the heap and the recursion are not optimised away.
volatile std::uint64_t* g_heap = nullptr;
volatile bool g_keep_recursing = true;

void FillHeap(unsigned mib) {
  const std::size_t words = static_cast<std::size_t>(mib) * 1024 * 1024 / sizeof(std::uint64_t);
  auto* heap = new std::uint64_t[words];
  for (std::size_t i = 0; i < words; ++i) heap[i] = kHeapPattern;
  g_heap = heap;
}

// Threads that block until the process ends; returns once all run. A polled
// counter: std::latch::wait of mingw's libstdc++ 12 now and then never
// returned under Wine.
void StartBlockedThreads(unsigned count) {
  static std::atomic<unsigned> started{0};
  const unsigned target = started.load() + count;
  for (unsigned i = 0; i < count; ++i) {
    std::thread([] {
      started.fetch_add(1);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
  }
  while (started.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Threads that start and end short-lived threads without pause, so that the
// thread list changes while the reporter reads it.
void StartChurningThreads(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    std::thread([] {
      for (;;) std::thread([] {}).join();
    }).detach();
  }
}

[[gnu::noinline]] std::uint64_t Recurse(std::uint64_t depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (!g_keep_recursing) return 0;
  // Work after the call: no tail call, no loop.
  return Recurse(depth + 1) + static_cast<std::uint64_t>(frame[depth % sizeof frame]);
}

// One function per crash kind, each a frame of its own in the crash's stack
// walk (never inlined; the barrier after the crash keeps a call from
// becoming a tail jump), so that the symbol file names the kind.
[[gnu::noinline]] void CrashWithNullWrite() {
  volatile std::uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void CrashWithAbort() {
#if defined(__x86_64__)
  // The registers that the C library's functions save on their frames are
  // cleared first: a walker that scans those frames (no unwind information
  // of the C library) then finds no stale address of this program there
  // before the true return address.
  asm volatile("xor %%ebx, %%ebx\n\txor %%r12d, %%r12d\n\txor %%r13d, %%r13d\n\t"
               "xor %%r14d, %%r14d\n\txor %%r15d, %%r15d" ::: "rbx", "r12", "r13", "r14", "r15");
#endif
  std::abort();
  asm volatile("" ::: "memory");
}

// Division by zero must reach the processor, not the sanitizer's check.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void CrashWithDivisionByZero() {
  // Both operands unknown: a constant dividend would let the compiler turn
  // the division into comparisons.
  volatile int dividend = 1;
  volatile int zero = 0;
  volatile int result = dividend / zero;
  (void)result;
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void CrashWithTrap() {
  __builtin_trap();
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void CrashWithStackOverflow() {
  Recurse(0);
  asm volatile("" ::: "memory");
}

// A class whose constructor calls its own pure virtual function, as a base
// class's constructor may by mistake: the call reaches the run-time's
// pure-call handler.
struct HalfBuilt {
  HalfBuilt();
  virtual ~HalfBuilt() = default;
  virtual void Build() = 0;
};
struct Built final : HalfBuilt {
  void Build() override {}
};
[[gnu::noinline]] void CallBuild(HalfBuilt* object) { object->Build(); }
HalfBuilt::HalfBuilt() { CallBuild(this); }

[[gnu::noinline]] void CrashWithPureCall() {
  if (!CallPlatformPureCall()) Built built;
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void CrashWithCppException() {
  throw std::runtime_error("zq_crash_demo: nothing catches this");
}

[[gnu::noinline]] void CrashWithTerminate() {
  std::terminate();
  asm volatile("" ::: "memory");
}

// Has the reporter capture the running process from this thread; this
// frame is on the captured stack.
[[gnu::noinline]] bool DumpWithoutCrash(const std::string& reason) {
  const int result = zq_crash_client_dump_without_crash(reason.c_str());
  std::printf("zq_crash_demo: thread %u dump '%s': %s\n", CurrentThreadId(), reason.c_str(),
              zq_crash_client_error_text(result));
  std::fflush(stdout);
  asm volatile("" ::: "memory");
  return result == ZQ_CRASH_CLIENT_OK;
}

// Dumps from |count| threads started together, or from this thread when
// |count| is 0. True when every dump was released.
bool DumpFromThreads(const std::string& reason, unsigned count) {
  if (count == 0) return DumpWithoutCrash(reason);
  std::atomic<unsigned> ready{0};
  std::atomic<unsigned> released{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) {
    threads.emplace_back([&, count] {
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      if (DumpWithoutCrash(reason)) released.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return released.load() == count;
}

// Stops checking in for |ms| milliseconds: the frame that a hang report
// shows.
[[gnu::noinline]] void HangFor(unsigned ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  asm volatile("" ::: "memory");
}

// Watches this thread, checks in for a while, hangs for |ms| milliseconds,
// checks in again and uninstalls the client. False when it cannot be
// watched.
bool RunHang(unsigned ms, unsigned timeout_ms) {
  if (const int result = zq_crash_client_watch_thread(timeout_ms); result != ZQ_CRASH_CLIENT_OK) {
    std::fprintf(stderr, "zq_crash_demo: cannot watch the main thread: %s\n", zq_crash_client_error_text(result));
    return false;
  }
  for (int i = 0; i < 20; ++i) {
    zq_crash_client_heartbeat();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("zq_crash_demo: thread %u hangs for %u ms (time-out %u ms)\n", CurrentThreadId(), ms, timeout_ms);
  std::fflush(stdout);
  HangFor(ms);
  zq_crash_client_heartbeat();
  zq_crash_client_unwatch_thread();
  std::printf("zq_crash_demo: thread %u checks in again\n", CurrentThreadId());
  // Waits for a report still in progress.
  zq_crash_client_uninstall();
  return true;
}

// Clears the stack below the caller's frame, where the crash's frames will
// lie: a walker that scans the frames of a library without unwind
// information then finds no stale address left there by earlier calls (the
// message printed before the crash, say).
[[gnu::noinline]] void ClearStackBelow() {
  volatile char area[16384];
  for (volatile char& byte : area) byte = 0;
}

void Crash(std::string_view kind) {
  ClearStackBelow();
  if (kind == "segv" || kind == "access-violation") {
    CrashWithNullWrite();
  } else if (kind == "abort") {
    CrashWithAbort();
  } else if (kind == "fpe") {
    CrashWithDivisionByZero();
  } else if (kind == "ill") {
    CrashWithTrap();
  } else if (kind == "stack-overflow") {
    CrashWithStackOverflow();
  } else if (kind == "purecall") {
    CrashWithPureCall();
  } else if (kind == "cpp-exception") {
    CrashWithCppException();
  } else if (kind == "terminate") {
    CrashWithTerminate();
  } else {
    CrashPlatformKind(kind);
  }
}

// Spoils this program's annotation record as a corrupted process would
// leave it: the reporter must read past it.
// The copy linked with the shared client library cannot reach its record.
bool SpoilAnnotations(const std::string& kind) {
#if defined(ZQ_DEMO_SHARED_CLIENT)
  (void)kind;
  return false;
#else
  using client::AnnotationNode;
  zq_crash_annotations_set_string("spoiled", "x", 1);
  AnnotationNode* node = client::g_annotation_list.head.next;
  if (kind == "cycle") node->next = node;
  if (kind == "huge") node->size = 0xFFFFFFFFu;
  if (kind == "signature") zq_crash_annotations_info.signature = 0x21444142;  // "BAD!"
  return true;
#endif
}

// Spoils the breadcrumb ring as a crash in the middle of a write (half) or
// a stray write (magic) would leave it.
bool SpoilBreadcrumbs(const std::string& kind) {
#if defined(ZQ_DEMO_SHARED_CLIENT)
  (void)kind;
  return false;
#else
  auto& ring = client::g_breadcrumb_ring;
  if (kind == "half" && ring.next > 0) {
    const std::uint64_t newest = ring.next - 1;
    ring.slots[newest % protocol::kBreadcrumbSlots].sequence = 2 * newest + 1;
  }
  if (kind == "magic") ring.magic = 0x21444142;
  return true;
#endif
}

// Records the breadcrumbs and names the attachments of |options|, then
// spoils the ring when asked; false when that needs the static client. Kept
// out of Run, so that its texts' addresses do not linger in Run's frame for
// a stack scan to take.
[[gnu::noinline]] bool RecordReportExtras(const Options& options) {
  for (unsigned i = 0; i < options.breadcrumbs; ++i) {
    zq_crash_client_add_breadcrumb("demo", ("step " + std::to_string(i)).c_str());
  }
  for (const std::string& path : options.attachments) {
    if (const int result = zq_crash_client_add_attachment(path.c_str(), 0); result != ZQ_CRASH_CLIENT_OK)
      std::fprintf(stderr, "zq_crash_demo: cannot attach %s: %s\n", path.c_str(), zq_crash_client_error_text(result));
  }
  for (const auto& [category, message] : options.breadcrumb_texts) {
    zq_crash_client_add_breadcrumb(category.c_str(), message.c_str());
  }
  if (!options.upload_consent.empty()) {
    if (const int result = zq_crash_client_set_upload_consent(options.upload_consent == "given");
        result != ZQ_CRASH_CLIENT_OK) {
      std::fprintf(stderr, "zq_crash_demo: cannot record the consent: %s\n", zq_crash_client_error_text(result));
      return false;
    }
  }
  if (!options.hostile_breadcrumbs.empty() && !SpoilBreadcrumbs(options.hostile_breadcrumbs)) {
    std::fprintf(stderr, "zq_crash_demo: --hostile-breadcrumbs needs the static client library\n");
    return false;
  }
  return true;
}

// Makes |directory| (UTF-8) the working directory; false, with a message,
// when it cannot.
bool ChangeDirectory(const std::string& directory) {
  std::error_code error;
  std::filesystem::current_path(std::filesystem::path(std::u8string(directory.begin(), directory.end())), error);
  if (error) {
    std::fprintf(stderr, "zq_crash_demo: cannot change to %s: %s\n", directory.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

// The main process of a small process family: installs the client too, then
// runs its renderer child (this program with --type=renderer instead of
// --spawn-renderer) and reports how the child ended.
int RunMainProcess(int argc, char** argv) {
  zq_crash_client_options client;
  zq_crash_client_options_init(&client);
  if (zq_crash_client_install(&client) != ZQ_CRASH_CLIENT_OK) return 1;
  std::vector<std::string> child_arguments = {argv[0], "--type=renderer"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument != "--spawn-renderer" && !argument.starts_with("--type=")) child_arguments.emplace_back(argument);
  }
  std::printf("zq_crash_demo: main process pid %u starts its renderer\n", CurrentProcessId());
  std::fflush(stdout);
  const std::string ending = RunChildProcess(child_arguments);
  if (ending.empty()) {
    std::fprintf(stderr, "zq_crash_demo: cannot start the renderer\n");
    return 1;
  }
  std::printf("zq_crash_demo: renderer %s; main process pid %u ends normally\n", ending.c_str(),
              CurrentProcessId());
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("zq_crash_demo %s\n", ZQ_VERSION);
    return 0;
  }
  if (options.spawn_renderer) return RunMainProcess(argc, argv);
  if (!options.start_dir.empty() && !ChangeDirectory(options.start_dir)) return 2;
  PrepareCrashKind(options.crash);
  zq_crash_client_options client;
  zq_crash_client_options_init(&client);
  client.reporter_path = options.reporter.empty() ? nullptr : options.reporter.c_str();
  client.install_dir = options.install_dir.empty() ? nullptr : options.install_dir.c_str();
  client.handoff = options.handoff;
  client.wait_timeout_ms = options.wait_ms;
  if (const int result = zq_crash_client_install(&client); result != ZQ_CRASH_CLIENT_OK) {
    std::fprintf(stderr, "zq_crash_demo: cannot install the crash client: %s\n", zq_crash_client_error_text(result));
    return 1;
  }
  if (!options.chdir.empty() && !ChangeDirectory(options.chdir)) return 2;
  if (options.has_crash_info) {
    const int result = zq_crash_client_set_crash_info(options.crash_info.data(), options.crash_info.size());
    if (result != ZQ_CRASH_CLIENT_OK) std::fprintf(stderr, "zq_crash_demo: %s\n", zq_crash_client_error_text(result));
  }
  for (const auto& [key, value] : options.annotations) {
    if (zq_crash_annotations_set_string(key.c_str(), value.data(), value.size()) != ZQ_CRASH_CLIENT_OK)
      std::fprintf(stderr, "zq_crash_demo: cannot publish annotation '%s'\n", key.c_str());
  }
  for (const auto& [key, value] : options.module_annotations) {
    if (!SetSharedClientAnnotation(key, value))
      std::fprintf(stderr, "zq_crash_demo: cannot publish module annotation '%s'\n", key.c_str());
  }
  if (!options.hostile_annotations.empty() && !SpoilAnnotations(options.hostile_annotations)) {
    std::fprintf(stderr, "zq_crash_demo: --hostile-annotations needs the static client library\n");
    return 2;
  }
  if (!RecordReportExtras(options)) return 2;
  if (options.heap_mib > 0) FillHeap(options.heap_mib);
  if (options.threads > 0) StartBlockedThreads(options.threads);
  if (options.mappings > 0 && !MapSeparatePages(options.mappings)) {
    std::fprintf(stderr, "zq_crash_demo: cannot map %u pages\n", options.mappings);
  }
  if (options.churn_threads > 0) StartChurningThreads(options.churn_threads);
  if (options.exhaust_fds) {
    const int opened = OccupyEveryDescriptor();
    if (opened < 0) {
      std::fprintf(stderr, "zq_crash_demo: cannot use up the descriptors\n");
    } else {
      std::printf("zq_crash_demo: opened %d descriptors; none is left\n", opened);
    }
  }
  if (options.pause) {
    std::printf("zq_crash_demo: pid %u ready\n", CurrentProcessId());
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
  }
  if (options.hang_ms > 0) {
    if (!RunHang(options.hang_ms, options.hang_timeout_ms)) return 1;
    std::printf("zq_crash_demo: pid %u hung and went on; exits\n", CurrentProcessId());
    return 0;
  }
  if (options.dump) {
    const unsigned threads = options.dump_threads != 0 ? options.dump_threads : options.crash_on_worker ? 1 : 0;
    const bool released = DumpFromThreads(options.dump_reason, threads);
    std::printf("zq_crash_demo: pid %u dumped without a crash; exits\n", CurrentProcessId());
    return released ? 0 : 4;
  }
  if (options.crash.empty()) {
    std::printf("zq_crash_demo: pid %u installed the crash client; nothing to crash\n", CurrentProcessId());
    return 0;
  }
  if (options.crash_on_worker) {
    // The worker's start gives it its alternate signal stack.
    std::thread([&options] {
      std::printf("zq_crash_demo: pid %u crashing with %s on worker thread %u\n", CurrentProcessId(),
                  options.crash.c_str(), CurrentThreadId());
      std::fflush(stdout);
      Crash(options.crash);
    }).join();
  } else {
    std::printf("zq_crash_demo: pid %u crashing with %s\n", CurrentProcessId(), options.crash.c_str());
    std::fflush(stdout);
    Crash(options.crash);
  }
  std::fprintf(stderr, "zq_crash_demo: still alive after '%s'\n", options.crash.c_str());
  return 3;
}

}  // namespace zq::demo
