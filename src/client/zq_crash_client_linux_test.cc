// The client in this process: every thread's alternate signal stack, a dump
// refused before install, and the exports of the shared library.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "test_support/scoped_temp_dir.h"
#include "zq_crash_client.h"

namespace zq::client {
namespace {

// The calling thread's alternate signal stack size; 0 when it has none.
std::size_t SignalStackSize() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return 0;
  return current.ss_size;
}

// What a thread started now finds, with |init| called first when set.
std::size_t NewThreadSignalStack(bool init) {
  std::size_t size = 0;
  std::thread([&] {
    if (init) {
      EXPECT_EQ(zq_crash_client_init_thread(), ZQ_CRASH_CLIENT_OK);
    }
    size = SignalStackSize();
  }).join();
  return size;
}

TEST(CrashClientThreads, ThreadsGetTheirSignalStack) {
  constexpr std::size_t kAtLeast = 128 * 1024;
  // Before install only init_thread gives one (a sanitizer's runtime may
  // give every thread a small one).
  EXPECT_LT(NewThreadSignalStack(false), kAtLeast);
  EXPECT_GE(NewThreadSignalStack(true), kAtLeast);
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  options.reporter_path = "/nonexistent/zq_crash_reporter";
  ASSERT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_OK);
  EXPECT_GE(SignalStackSize(), kAtLeast) << "the installing thread";
  // Threads started after install, many of them ending meanwhile (their
  // stacks go back for reuse), and one through the C interface.
  for (int i = 0; i < 200; ++i) ASSERT_GE(NewThreadSignalStack(false), kAtLeast) << i;
  std::size_t c_thread = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* size) -> void* {
                  *static_cast<std::size_t*>(size) = SignalStackSize();
                  return nullptr;
                },
                &c_thread),
            0);
  pthread_join(thread, nullptr);
  EXPECT_GE(c_thread, kAtLeast);
  EXPECT_GE(NewThreadSignalStack(true), kAtLeast);
  // A thread with a smaller stack of its own gets a large one.
  std::thread([&] {
    static char small[16 * 1024];
    stack_t own{};
    own.ss_sp = small;
    own.ss_size = sizeof small;
    ASSERT_EQ(sigaltstack(&own, nullptr), 0);
    EXPECT_EQ(zq_crash_client_init_thread(), ZQ_CRASH_CLIENT_OK);
    EXPECT_GE(SignalStackSize(), kAtLeast);
  }).join();
  ASSERT_EQ(zq_crash_client_uninstall(), ZQ_CRASH_CLIENT_OK);
  EXPECT_LT(NewThreadSignalStack(false), kAtLeast);
}

TEST(CrashClientDump, RefusedWithoutInstallOrReason) {
  EXPECT_EQ(zq_crash_client_dump_without_crash("reason"), ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED);
  EXPECT_EQ(zq_crash_client_dump_without_crash(nullptr), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zq_crash_client_dump_without_crash(""), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
}

// The names of the symbols that |library| defines in its dynamic symbol
// table, as binutils' nm reads them.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::FILE* nm = popen(("nm -D --defined-only --format=posix '" + library + "' 2>&1").c_str(), "r");
  if (nm == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    const std::string text(line);
    names.insert(text.substr(0, text.find(' ')));
  }
  pclose(nm);
  return names;
}

TEST(CrashClientSharedLibrary, ExportsTheApiOnly) {
  const std::string path = test::BinDir() + "/libzq_crash_client.so";
  // The whole dynamic symbol table: nothing of the C++ run-time leaks.
  const std::set<std::string> api = {
      "pthread_create", "zq_crash_annotations_point_string", "zq_crash_annotations_set_simple",
      "zq_crash_annotations_set_string", "zq_crash_client_add_attachment", "zq_crash_client_add_breadcrumb",
      "zq_crash_client_remove_attachment", "zq_crash_client_set_upload_consent",
      "zq_crash_client_dump_without_crash", "zq_crash_client_error_text", "zq_crash_client_heartbeat",
      "zq_crash_client_init_thread", "zq_crash_client_install", "zq_crash_client_options_init",
      "zq_crash_client_set_crash_info", "zq_crash_client_uninstall", "zq_crash_client_unwatch_thread",
      "zq_crash_client_watch_thread"};
  EXPECT_EQ(DefinedDynamicSymbols(path), api);
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : api) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  // The library's own pthread_create, which gives new threads their stack.
  Dl_info where{};
  void* create = dlsym(library, "pthread_create");
  ASSERT_NE(create, nullptr);
  ASSERT_NE(dladdr(create, &where), 0);
  EXPECT_NE(std::string(where.dli_fname).find("libzq_crash_client.so"), std::string::npos) << where.dli_fname;
  // Internal functions stay hidden.
  EXPECT_EQ(dlsym(library, "_ZN2zq6client17HandleCrashSignalEiP9siginfo_tPv"), nullptr);
  using ErrorText = const char* (*)(int);
  const auto error_text = reinterpret_cast<ErrorText>(dlsym(library, "zq_crash_client_error_text"));
  ASSERT_NE(error_text, nullptr);
  EXPECT_STREQ(error_text(ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED), "the crash client is not installed");
  dlclose(library);
}

}  // namespace
}  // namespace zq::client
