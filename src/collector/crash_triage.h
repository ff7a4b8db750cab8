// What turns stored reports into triage: each report's stacks walked behind
// the upload's answer (one report at a time, by a thread of its own), its
// signature, and its place in the index of reports and groups.
#ifndef ZQ_COLLECTOR_CRASH_TRIAGE_H_
#define ZQ_COLLECTOR_CRASH_TRIAGE_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "collector/bounded_child.h"
#include "collector/report_index.h"
#include "collector/report_store.h"
#include "collector/retention.h"

namespace zq::collector {

struct TriageOptions {
  std::string stackwalk;             // minidump_stackwalk's path; empty: none
  int symbols_dir = -1;              // Breakpad's symbol layout, open (SymbolStore)
  ChildLimits limits;                // of each walk
  // Called with the report's id after each walk, from the walking thread.
  std::function<void(const std::string&)> walked;
  // Applied by the walking thread at the start and every kRetentionPeriod.
  RetentionPolicy retention;
};

// Bytes the index keeps of each text of a report that a client chose (its
// version, process type, platform, reason and crashed frame; cut with
// CutText): lists of many reports stay small. The record keeps them whole.
inline constexpr std::size_t kMaxIndexedTextBytes = 512;

// What the index keeps of the report |record| with its walked |stacks|
// (null when not walked yet: "pending"). A report of a running process has
// a signature of its own: a hang (annotation dump_reason "hang") starts
// "hang | ", a reported JavaScript error "error | ", a live dump
// "dump: <reason> | "; with a JavaScript stack (annotation js_stack) its
// application frames follow (see js_stack.h), else the native ones.
IndexedReport IndexEntryOf(const nlohmann::json& record, const nlohmann::json& stacks);

class CrashTriage final {
 public:
  // |log| receives one line per walked report ("report <id> walked: <sig>"
  // or "report <id> not walked (<why>): <sig>") and per failure, made
  // TerminalSafe (names from dumps and symbol files are client text); it
  // is called from the walking thread.
  CrashTriage(ReportStore* store, TriageOptions options, std::function<void(const std::string&)> log);
  ~CrashTriage();
  CrashTriage(const CrashTriage&) = delete;
  CrashTriage& operator=(const CrashTriage&) = delete;

  // Opens the index (rebuilt from the report files when it starts empty),
  // queues every report not walked yet and starts walking. False with the
  // reason in |why| when there is no index.
  bool Start(std::string* why);
  // Ends the walking; a walk under way is stopped.
  void Stop();

  // The report |record|, just stored: indexed at once (signature from its
  // crash summary), walked behind.
  void Added(const nlohmann::json& record);
  // Symbols of the module (|debug_file|, |debug_id|) arrived: every report
  // that uses it is walked again.
  void SymbolsArrived(const std::string& debug_file, const std::string& debug_id);
  // Reports waiting for their walk, the one under way included.
  std::size_t Backlog();

  ReportIndex& index() { return index_; }
  const TriageOptions& options() const { return options_; }

 private:
  // Fills the fresh index from the report files.
  void Rebuild();
  void Queue(const std::string& id);
  void Work();
  void Walk(const std::string& id);

  ReportStore* store_;
  TriageOptions options_;
  std::function<void(const std::string&)> log_;
  ReportIndex index_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::set<std::string> queued_;
  std::size_t walking_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread worker_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_CRASH_TRIAGE_H_
