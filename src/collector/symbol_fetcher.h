// Fetches the symbols that the store lacks for the modules of walked dumps
// from symbol servers (Breakpad's layout, the Windows symbol-server layout)
// and debuginfod servers, converts what needs it with zq_dump_syms in a
// bounded child, and stores the result; the store's callback then has the
// reports walked again. One thread of its own does it all, behind the walks:
// a server that fails, lies or trickles never stalls a walk. A module that
// no server has is asked again only after |retry_after|.
//
// Its working files live in <symbols>/.fetch (0700): downloads being made
// (dl-XXXXXX, 0600, removed after use) and misses/<key>, whose modification
// time is the last time no server had the module.
#ifndef ZQ_COLLECTOR_SYMBOL_FETCHER_H_
#define ZQ_COLLECTOR_SYMBOL_FETCHER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/bounded_child.h"
#include "collector/dump_module_ids.h"
#include "collector/symbol_download.h"
#include "collector/symbol_server_urls.h"
#include "collector/symbol_store.h"
#include "platform/file_io.h"

namespace zq::collector {

// Most dumps waiting for their modules' symbols; more are dropped (their
// modules are asked for at their next walk).
inline constexpr std::size_t kMaxFetchBacklog = 1024;

struct SymbolFetchOptions {
  // Opens the dump of a report (the store's OpenDump).
  std::function<platform::ScopedFile(const std::string& id)> open_dump;
  std::vector<std::string> symbol_servers;      // either layout
  std::vector<std::string> debuginfod_servers;  // ELF modules, by build id
  std::string dump_syms;                        // converter; empty: .sym files only
  DownloadLimits download;                      // of each download
  ChildLimits convert;                          // of each conversion
  std::chrono::seconds retry_after = std::chrono::hours(24);
};

class SymbolFetcher final {
 public:
  // |log| receives one line per module fetched or missed and per failure of
  // the fetcher's own; it is called from the fetching thread.
  SymbolFetcher(SymbolStore* store, SymbolFetchOptions options, std::function<void(const std::string&)> log);
  ~SymbolFetcher();
  SymbolFetcher(const SymbolFetcher&) = delete;
  SymbolFetcher& operator=(const SymbolFetcher&) = delete;

  // True when a server is configured.
  bool enabled() const;
  // Makes the working folder (removing downloads an interrupted run left)
  // and starts the thread; does nothing when not enabled. False with the
  // reason in |why| when the folder cannot be made.
  bool Start(std::string* why);
  // Stops the thread; a download or conversion under way is cut short.
  void Stop();

  // The modules of the report |id|'s dump whose symbols the store lacks are
  // fetched behind.
  void WantModulesOf(const std::string& id);
  // Fetches the symbols of |module| now, on the calling thread: true when
  // they were stored. Skips a module missed within retry_after.
  bool Fetch(const DumpModuleId& module);

 private:
  void Work();
  // Tries one place; true when symbols were stored. |missing| is set when
  // the server answered that it has no such file.
  bool TrySource(const SymbolSource& source, const DumpModuleId& module, bool* missing, std::string* why);
  // Downloads |url| into a new working file; its path, or empty with |why|.
  std::filesystem::path Download(const std::string& url, bool* missing, std::string* why);
  // Stores the symbol file at |path| if it describes |module|.
  bool StoreSymbolFile(const std::string& text_or_path, bool is_path, const DumpModuleId& module,
                       std::string* why);
  std::filesystem::path MissPath(const DumpModuleId& module) const;
  bool MissedRecently(const DumpModuleId& module) const;
  void RecordMiss(const DumpModuleId& module);

  SymbolStore* store_;
  SymbolFetchOptions options_;
  std::function<void(const std::string&)> log_;
  std::filesystem::path work_dir_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // report ids
  std::set<std::string> queued_;
  std::atomic<bool> stopping_ = false;
  std::thread worker_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SYMBOL_FETCHER_H_
