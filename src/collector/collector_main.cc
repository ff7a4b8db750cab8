/*
 * Runs the collector from parsed options to exit code: it checks the options, opens the report and
 * symbol stores, wires triage and symbol fetching together, then serves until a stop signal. These
 * parts form a loop: a walked report makes the fetcher look for its modules, and a stored symbol
 * file calls back into the triage. They refer to one another as locals of CollectorMain, so the
 * order of declaration fixes their lifetimes. Stop signals are blocked before the first thread
 * starts, and the port is bound before the triage starts.
 */
#include "collector/collector_main.h"

#include <pthread.h>
#include <signal.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/access_tokens.h"
#include "collector/collector_options.h"
#include "collector/collector_server.h"
#include "collector/crash_triage.h"
#include "collector/program_search.h"
#include "collector/report_store.h"
#include "collector/stack_walk.h"
#include "collector/symbol_fetcher.h"
#include "collector/symbol_store.h"

namespace zq::collector {
namespace {

std::mutex output_mutex;

void PrintLine(std::FILE* stream, const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

void Fail(const std::string& text) { PrintLine(stderr, "zq_crash_collector: " + text); }

// Stops a fetcher when it goes out of scope.
struct StopOnExit {
  zq::collector::SymbolFetcher* fetcher;
  // Runs on every return after the guard is made, also when Start failed, and once more after the
  // explicit Stop of a normal end, so Stop has to accept both.
  ~StopOnExit() { fetcher->Stop(); }
};

zq::collector::SymbolFetchOptions FetchOptionsOf(const zq::collector::CollectorOptions& options,
                                                 const zq::collector::ReportStore& store) {
  zq::collector::SymbolFetchOptions fetch;
  fetch.open_dump = [&store](const std::string& id) { return store.OpenDump(id); };
  fetch.symbol_servers = options.symbol_servers;
  fetch.debuginfod_servers = options.debuginfod;
  const char* urls = std::getenv("DEBUGINFOD_URLS");
  // The variable counts only when no --debuginfod was given: the option replaces its servers and
  // does not add to them.
  if (fetch.debuginfod_servers.empty() && urls != nullptr) {
    fetch.debuginfod_servers = zq::collector::ParseDebuginfodUrls(urls);
  }
  fetch.dump_syms = options.dump_syms.empty() ? FindProgramBesideOrOnPath("zq_dump_syms") : options.dump_syms;
  fetch.convert.timeout_ms = 300000;
  fetch.convert.max_memory_bytes = 8ull << 30;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's zq_dump_syms reserves terabytes of shadow memory
  // at its start, which no address-space limit lets it have.
  fetch.convert.max_memory_bytes = RLIM_INFINITY;
#endif
  // The smaller of 512 MiB and the store's own limit for one file: --max-symbol-mib 100 gives 100
  // MiB, 2048 gives 512 MiB.
  fetch.convert.max_output_bytes = std::min<std::size_t>(std::size_t{512} << 20,
                                                         std::size_t(options.max_symbol_mib) << 20);
  return fetch;
}

}  // namespace

int CollectorMain(const std::vector<std::string>& command_line) {
  // An empty command line has no argument 0 to skip, and begin() + 1 would then be past the end.
  const std::vector<std::string> arguments(command_line.begin() + (command_line.empty() ? 0 : 1),
                                           command_line.end());
  CollectorOptions options;
  std::string error;
  if (!ParseCollectorOptions(arguments, &options, &error)) {
    Fail(error);
    return 2;
  }
  if (options.help) {
    std::fputs(CollectorUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("zq_crash_collector %s\n", ZQ_VERSION);
    return 0;
  }

  // Stays empty on a loopback address without --tokens; the server then gets a null pointer. A
  // tokens file that fails to load ends the run and does not fall back to open access.
  std::optional<AccessTokens> tokens;
  if (!options.tokens.empty()) {
    tokens = AccessTokens::Load(options.tokens, &error);
    if (!tokens) {
      Fail(error);
      return 2;
    }
  } else if (!IsLoopbackAddress(options.address)) {
    Fail("--address " + options.address +
         " can be reached from other machines: give --tokens FILE to say who may upload and read");
    return 2;
  }

  TriageOptions triage_options;
  if (!FindStackwalk(options.stackwalk, &triage_options.stackwalk, &error)) {
    Fail(error);
    return 2;
  }

  // Blocked before any thread starts, so that every thread inherits the mask
  // and only sigwait receives these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that goes away must not end the server.
  signal(SIGPIPE, SIG_IGN);

  ReportStore store(options.storage);
  if (!store.Open(&error)) {
    Fail(error);
    return 1;
  }
  const auto log = [](const std::string& line) { PrintLine(stdout, line); };
  // The report store is opened first because the default symbol folder lies in its directory. The
  // cast comes before the shift since an int would overflow from 2048 MiB on.
  SymbolStore symbols(options.symbols.empty() ? store.directory() / "symbols" : std::filesystem::path(options.symbols),
                      static_cast<std::uint64_t>(options.max_symbol_mib) << 20);
  if (!symbols.Open(&error)) {
    Fail(error);
    return 1;
  }
  triage_options.retention.keep_days = options.keep_days;
  triage_options.retention.max_storage_bytes = static_cast<std::uint64_t>(options.max_storage_gib) << 30;
  triage_options.limits.timeout_ms = static_cast<unsigned>(options.walk_timeout_s) * 1000;
  triage_options.symbols_dir = symbols.directory_fd();
  SymbolFetcher fetcher(&symbols, FetchOptionsOf(options, store), log);
  // The callback goes in before the triage is built from these options, and refers to a fetcher
  // that is declared earlier and so outlives the triage.
  triage_options.walked = [&fetcher](const std::string& id) { fetcher.WantModulesOf(id); };
  CrashTriage triage(&store, triage_options, log);
  // The fetcher stores symbols, which reach the triage: it stops first.
  const StopOnExit stop_fetcher{&fetcher};
  if (!fetcher.Start(&error)) {
    Fail(error);
    return 1;
  }
  // New symbols: every report that uses the module is walked again.
  symbols.set_stored_callback([&triage](const SymbolModule& module) {
    triage.SymbolsArrived(module.debug_file, module.debug_id);
  });
  CollectorServer server(&store, &triage, &symbols, tokens ? &*tokens : nullptr, options, log);
  int port = 0;
  if (!server.Bind(options.address, options.port, &port, &error)) {
    Fail(error);
    return 1;
  }
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
  // [::1].
  const std::string host =
      options.address.find(':') == std::string::npos ? options.address : "[" + options.address + "]";
  PrintLine(stdout, "zq_crash_collector listening on http://" + host + ":" + std::to_string(port) +
                        kSubmitPath + " (reports in " + store.directory().string() + ")");
  // Started after the line above, so that the address is always the first
  // line; requests are served only once it runs.
  if (!triage.Start(&error)) {
    Fail(error);
    return 1;
  }

  std::atomic<bool> serving_done = false;
  // Two ways out: a signal makes this thread call Stop until Serve has returned, or Serve ends by
  // itself and the thread, woken below, finds serving_done set and leaves.
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (serving_done) return;
    // Stop does nothing until Serve runs; repeat until it has ended.
    while (!serving_done) {
      server.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool served = server.Serve();
  // Set before the wake-up so that the thread sees it. The thread is not joined yet, so its handle
  // is still valid for pthread_kill even if it has already finished.
  serving_done = true;
  pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the waiting thread
  stopper.join();
  if (!served) {
    Fail("the server stopped with an error");
    return 1;
  }
  triage.Stop();
  fetcher.Stop();
  PrintLine(stdout, "zq_crash_collector stopped");
  return 0;
}

}  // namespace zq::collector
