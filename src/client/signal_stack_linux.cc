#include "signal_stack_linux.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "zq_crash_client.h"

namespace zq::client {
namespace {

constexpr std::size_t kMinimumSignalStack = 128 * 1024;

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> g_new_threads_get_stacks{false};

pthread_once_t g_stack_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_stack_key;
bool g_stack_key_made = false;

// Stacks of ended threads, kept for the next threads to start: a thread's
// start then costs no mmap, mprotect or munmap (threads that start and end
// all the time keep reusing a few).
constexpr std::size_t kKeptStacks = 64;
std::mutex g_kept_mutex;
void* g_kept[kKeptStacks];
std::size_t g_kept_count = 0;

std::size_t StackPageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// A kept stack, or nullptr.
void* TakeKeptStack() {
  std::lock_guard lock(g_kept_mutex);
  return g_kept_count > 0 ? g_kept[--g_kept_count] : nullptr;
}

// Keeps |mapping| for a later thread, or unmaps it when enough are kept.
void KeepOrUnmap(void* mapping) {
  {
    std::lock_guard lock(g_kept_mutex);
    if (g_kept_count < kKeptStacks) {
      g_kept[g_kept_count++] = mapping;
      return;
    }
  }
  munmap(mapping, SignalStackSize() + StackPageSize());
}

// The mapping's first page is the guard; the stack lies above it.
char* StackStart(void* mapping) { return static_cast<char*>(mapping) + StackPageSize(); }

// Gives up |mapping|, a stack this library gave the calling thread, which
// has |current| now. Still set: switched off, then kept for another thread.
// Switched off by someone else, who may have unmapped it too (a sanitizer's
// thread end does both): only the guard page is surely ours. Replaced by a
// stack of the thread's own: unused, kept. A thread that ends on it leaks it.
void GiveUp(void* mapping, const stack_t& current) {
  if (current.ss_sp == StackStart(mapping)) {
    if ((current.ss_flags & SS_ONSTACK) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0) return;
    }
    KeepOrUnmap(mapping);
  } else if ((current.ss_flags & SS_DISABLE) != 0) {
    munmap(mapping, StackPageSize());
  } else {
    KeepOrUnmap(mapping);
  }
}

// The key's destructor, run as a thread ends: switches off whatever
// alternate stack the thread has (it is ending; one system call) and gives
// ours up as GiveUp says.
void ReleaseSignalStack(void* mapping) {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  stack_t previous{};
  // Fails only on the alternate stack: then it stays, leaked.
  if (sigaltstack(&off, &previous) != 0) return;
  if (previous.ss_sp == StackStart(mapping) || (previous.ss_flags & SS_DISABLE) == 0) {
    KeepOrUnmap(mapping);
  } else {
    munmap(mapping, StackPageSize());
  }
}

void MakeStackKey() { g_stack_key_made = pthread_key_create(&g_stack_key, ReleaseSignalStack) == 0; }

// The pthread_create that this library's stands in front of: the next
// definition after this module in the lookup order (the C library's, or a
// sanitizer's interceptor).
PthreadCreate NextPthreadCreate() {
  static std::atomic<PthreadCreate> next{nullptr};
  PthreadCreate found = next.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    next.store(found, std::memory_order_release);
  }
  return found;
}

// Sets a stack of SignalStackSize() bytes in place of |current|, the
// calling thread's. Returns a result code.
int ReplaceSignalStack(const stack_t& current) {
  const std::size_t size = SignalStackSize();
  pthread_once(&g_stack_key_once, MakeStackKey);
  if (!g_stack_key_made) return ZQ_CRASH_CLIENT_ERROR_HANDLER;
  const std::size_t page = StackPageSize();
  void* mapping = TakeKeptStack();
  if (mapping == nullptr) {
    mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
    // Overflowing the signal stack faults on the guard page.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
      munmap(mapping, size + page);
      return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
    }
  }
  stack_t stack{};
  stack.ss_sp = StackStart(mapping);
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    KeepOrUnmap(mapping);
    return ZQ_CRASH_CLIENT_ERROR_HANDLER;
  }
  // A stack that this library gave before and the thread replaced or
  // switched off since is given up now; one it did not give stays the
  // thread's own.
  if (void* earlier = pthread_getspecific(g_stack_key); earlier != nullptr) GiveUp(earlier, current);
  if (pthread_setspecific(g_stack_key, mapping) != 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    KeepOrUnmap(mapping);
    return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  }
  return ZQ_CRASH_CLIENT_OK;
}

// What a wrapped thread runs first: its routine and argument, in one of a
// fixed set of records (a new thread's first free() would set up its
// allocator cache, much of the cost), or on the heap when all are in
// use.
struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
  std::atomic<bool> used{false};
};
constexpr std::size_t kStartRecords = 64;
ThreadStart g_start_records[kStartRecords];

ThreadStart* NewThreadStart(void* (*routine)(void*), void* argument) {
  for (ThreadStart& record : g_start_records) {
    if (record.used.load(std::memory_order_relaxed) || record.used.exchange(true, std::memory_order_acquire)) continue;
    record.routine = routine;
    record.argument = argument;
    return &record;
  }
  auto* record = new (std::nothrow) ThreadStart;
  if (record == nullptr) return nullptr;
  record->routine = routine;
  record->argument = argument;
  return record;
}

void FreeThreadStart(ThreadStart* record) {
  if (record >= g_start_records && record < g_start_records + kStartRecords) {
    record->used.store(false, std::memory_order_release);
  } else {
    delete record;
  }
}

void* StartWithSignalStack(void* parameter) {
  auto* record = static_cast<ThreadStart*>(parameter);
  void* (*const routine)(void*) = record->routine;
  void* const argument = record->argument;
  FreeThreadStart(record);
  // A new thread has none (or a sanitizer runtime's small one), and nothing
  // of ours to give up. A thread without one still runs; only its stack
  // overflow goes unreported.
  stack_t none{};
  none.ss_flags = SS_DISABLE;
  ReplaceSignalStack(none);
  return routine(argument);
}

}  // namespace

std::size_t SignalStackSize() {
  static const std::size_t size = [] {
    const std::size_t page = StackPageSize();
    const long system = sysconf(_SC_SIGSTKSZ);
    const std::size_t wanted = std::max<std::size_t>(kMinimumSignalStack, 4 * static_cast<std::size_t>(std::max(system, 0L)));
    return (wanted + page - 1) / page * page;
  }();
  return size;
}

int GiveThreadSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0) {
    return ZQ_CRASH_CLIENT_ERROR_HANDLER;
  }
  if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= SignalStackSize()) return ZQ_CRASH_CLIENT_OK;
  return ReplaceSignalStack(current);
}

void SetNewThreadsGetSignalStacks(bool enabled) {
  g_new_threads_get_stacks.store(enabled, std::memory_order_release);
}

}  // namespace zq::client

// Every thread started through pthread_create while the client is installed
// begins with an alternate signal stack. Default visibility in the static
// library too: the executable's definition then binds ahead of the C
// library's for every module of the process.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                    void* (*routine)(void*), void* argument) {
  const zq::client::PthreadCreate next = zq::client::NextPthreadCreate();
  if (next == nullptr) return EAGAIN;
  if (!zq::client::g_new_threads_get_stacks.load(std::memory_order_acquire)) {
    return next(thread, attributes, routine, argument);
  }
  zq::client::ThreadStart* start = zq::client::NewThreadStart(routine, argument);
  if (start == nullptr) return next(thread, attributes, routine, argument);
  const int result = next(thread, attributes, zq::client::StartWithSignalStack, start);
  if (result != 0) zq::client::FreeThreadStart(start);
  return result;
}
