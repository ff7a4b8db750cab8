#include "collector/crash_triage.h"

#include <malloc.h>

#include "collector/crash_signature.h"
#include "collector/cut_text.h"
#include "collector/electron_fields.h"
#include "collector/js_stack.h"
#include "collector/stack_walk.h"
#include "collector/terminal_text.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// Bytes of a dump's reason that its signature keeps.
constexpr std::size_t kSignatureReasonBytes = 120;

// The text at |key| of |object| (an object), or empty.
std::string Member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The walker's name of the crash, else the record's: where the walker gives
// only the code (the Windows client's own codes for errors that raise no
// exception, which only this product names), or has not walked.
std::string CrashReason(const json& stacks, bool walked, const json& crash) {
  const std::string walker = walked && stacks.contains("crash") ? Member(stacks["crash"], "reason") : std::string();
  const std::string record = Member(crash, "reason");
  const bool walker_named = !walker.empty() && !walker.starts_with("0x");
  const bool record_named = !record.empty() && !record.starts_with("0x");
  return walker_named || !record_named ? (walker.empty() ? record : walker) : record;
}

// The fatal error of the C run-time, of C++ or of Windows' own checks that
// |reason| names, which keeps its reports apart from crashes in the same
// frames; empty for any other reason. A fast fail is named by its code.
std::string FatalErrorKind(const std::string& reason) {
  static constexpr std::string_view kKinds[] = {"STATUS_HEAP_CORRUPTION", "STATUS_INVALID_CRUNTIME_PARAMETER",
                                                "STATUS_FAIL_FAST_EXCEPTION", "PURE_VIRTUAL_CALL", "STD_TERMINATE",
                                                "UNCAUGHT_CPP_EXCEPTION"};
  for (const std::string_view kind : kKinds) {
    if (reason.starts_with(kind)) return std::string(kind);
  }
  // The walker names a fast fail by its code alone.
  if (reason.starts_with("FAST_FAIL_")) return reason.substr(0, reason.find_first_of(" /"));
  if (reason.starts_with("STATUS_STACK_BUFFER_OVERRUN") || reason.starts_with("EXCEPTION_STACK_BUFFER_OVERRUN")) {
    const std::size_t code = reason.find("FAST_FAIL_");
    return code == std::string::npos ? "STATUS_STACK_BUFFER_OVERRUN" : reason.substr(code);
  }
  return {};
}

// What a report of a running process is signed as before its frames:
// "hang", "error" (a reported JavaScript error), "dump: <reason>"; empty for
// a crash.
std::string SignatureKind(const json& annotations) {
  const std::string reason = Member(annotations, "dump_reason");
  if (reason.empty()) return {};
  if (reason == "hang") return "hang";
  const std::string title = ReportTitle(annotations, std::string());
  if (title.starts_with("error: ")) return "error";
  return "dump: " + CutText(reason, kSignatureReasonBytes);
}

}  // namespace

IndexedReport IndexEntryOf(const json& record, const json& stacks) {
  IndexedReport entry;
  const json none;
  const json& annotations = record.contains("annotations") ? record["annotations"] : none;
  const json& query = record.contains("query") ? record["query"] : none;
  const json& crash = record.contains("crash") ? record["crash"] : none;
  entry.id = Member(record, "id");
  entry.received_time = Member(record, "received_time");
  ReportOrigin origin = OriginOf(annotations, query);
  entry.product = std::move(origin.product);
  entry.version = std::move(origin.version);
  entry.process_type = std::move(origin.process_type);
  entry.platform = std::move(origin.platform);
  const bool walked = stacks.is_object() && Member(stacks, "status") == "walked";
  entry.walk_status = stacks.is_object() ? Member(stacks, "status") : "pending";
  entry.reason = CrashReason(stacks, walked, crash);
  entry.signature = CrashSignature(walked ? stacks : none, crash);
  // Hangs are not crashes, and fatal errors that raise no exception are not
  // faults of their frames: groups of their own.
  if (const std::string kind = FatalErrorKind(entry.reason); !kind.empty()) {
    entry.signature = kind + " | " + entry.signature;
  }
  // Hangs and live dumps are signed by their JavaScript stack when they
  // carry one, else marked before their native frames.
  const std::string kind = SignatureKind(annotations);
  if (const std::string js = kind.empty() ? std::string() : JsSignature(kind, Member(annotations, "js_stack"));
      !js.empty()) {
    entry.signature = js;
  } else if (!kind.empty()) {
    entry.signature = kind + " | " + entry.signature;
  }
  entry.title = ReportTitle(annotations, entry.reason);
  entry.group_id = GroupId(entry.signature);
  entry.function = walked ? CrashedFrameText(stacks) : std::string();
  if (entry.function.empty() && !Member(crash, "module").empty()) {
    entry.function = Member(crash, "module") + " + " + Member(crash, "module_offset");
  }
  if (entry.platform.empty() && walked) entry.platform = Member(stacks, "os");
  if (walked && stacks.contains("modules") && stacks["modules"].is_array()) {
    for (const auto& module : stacks["modules"]) {
      const std::string file = Member(module, "debug_file");
      const std::string id = Member(module, "debug_id");
      if (!file.empty() && !id.empty()) entry.modules.emplace_back(file, id);
    }
  }
  for (std::string* text : {&entry.product, &entry.version, &entry.process_type, &entry.platform, &entry.reason,
                            &entry.function, &entry.title}) {
    *text = CutText(*text, kMaxIndexedTextBytes);
  }
  return entry;
}

CrashTriage::CrashTriage(ReportStore* store, TriageOptions options,
                         std::function<void(const std::string&)> log)
    : store_(store),
      options_(std::move(options)),
      log_([log = std::move(log)](const std::string& line) { log(TerminalSafe(line)); }) {
  options_.limits.cancel = &stopping_;
}

CrashTriage::~CrashTriage() { Stop(); }

bool CrashTriage::Start(std::string* why) {
  bool fresh = false;
  if (!index_.Open(store_->IndexPath(), &fresh, why)) return false;
  if (fresh) {
    Rebuild();
    RestoreRetiredGroups(*store_, &index_);
  }
  for (const auto& id : index_.ReportsToWalk(!options_.stackwalk.empty())) Queue(id);
  if (options_.stackwalk.empty()) {
    log_("no minidump_stackwalk found: reports are shown with module and offset "
         "(run scripts/setup, or give --stackwalk PATH)");
  }
  worker_ = std::thread([this] { Work(); });
  return true;
}

void CrashTriage::Rebuild() {
  // Record by record, in transactions of a few hundred: neither all records
  // in memory at once nor one transaction each.
  constexpr std::size_t kBatch = 500;
  std::vector<IndexedReport> batch;
  std::size_t indexed = 0;
  std::string why;
  const auto flush = [&] {
    if (!batch.empty() && !index_.PutAll(batch, &why)) log_("cannot index reports: " + why);
    indexed += batch.size();
    batch.clear();
  };
  for (const auto& id : store_->RecordIds()) {
    const auto record = store_->Load(id, &why);
    if (!record) {
      log_("skipped damaged record " + id + ".json: " + why);
      continue;
    }
    try {
      batch.push_back(IndexEntryOf(*record, store_->LoadStacks(id).value_or(json())));
    } catch (const std::exception& e) {  // a damaged file must not stop the start
      log_("skipped damaged report " + id + ": " + e.what());
      continue;
    }
    if (batch.size() == kBatch) flush();
  }
  flush();
  malloc_trim(0);
  if (indexed > 0) log_("index rebuilt from " + std::to_string(indexed) + " report(s)");
}

void CrashTriage::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void CrashTriage::Added(const json& record) {
  std::string why;
  const IndexedReport entry = IndexEntryOf(record, json());
  if (!index_.Put(entry, &why)) log_("cannot index report " + entry.id + ": " + why);
  Queue(entry.id);
}

void CrashTriage::SymbolsArrived(const std::string& debug_file, const std::string& debug_id) {
  for (const auto& id : index_.ReportsUsingModule(debug_file, debug_id)) Queue(id);
}

std::size_t CrashTriage::Backlog() {
  std::lock_guard lock(mutex_);
  return queue_.size() + walking_;
}

void CrashTriage::Queue(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (!queued_.insert(id).second) return;
    queue_.push_back(id);
  }
  wake_.notify_one();
}

void CrashTriage::Work() {
  std::unique_lock lock(mutex_);
  auto next_retention = std::chrono::steady_clock::now();
  for (;;) {
    if (options_.retention.active()) {
      wake_.wait_until(lock, next_retention, [this] { return stopping_ || !queue_.empty(); });
    } else {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    }
    if (stopping_) return;
    if (options_.retention.active() && std::chrono::steady_clock::now() >= next_retention) {
      lock.unlock();
      ApplyRetention(options_.retention, std::chrono::system_clock::now(), store_, &index_, log_);
      lock.lock();
      next_retention = std::chrono::steady_clock::now() + kRetentionPeriod;
      continue;
    }
    if (queue_.empty()) continue;
    const std::string id = queue_.front();
    queue_.pop_front();
    queued_.erase(id);  // symbols arriving during the walk queue it again
    ++walking_;
    lock.unlock();
    try {
      Walk(id);
    } catch (const std::exception& e) {
      log_("report " + id + ": walking failed: " + e.what());
    }
    malloc_trim(0);  // a walk's output and stacks go back to the system
    lock.lock();
    --walking_;
  }
}

void CrashTriage::Walk(const std::string& id) {
  const auto record = store_->Load(id);
  if (!record) return;  // removed since
  const platform::ScopedFile dump = store_->OpenDump(id);
  json stacks = dump.valid() ? WalkDump(options_.stackwalk, dump.get(), options_.symbols_dir, options_.limits)
                             : StackWalkFailure("failed", "the dump is missing or not a regular file");
  if (stopping_) return;  // cut short: walked again on the next start
  std::string why;
  if (!store_->WriteStacks(id, stacks, &why)) log_("report " + id + ": " + why);
  if (options_.walked) options_.walked(id);
  const IndexedReport entry = IndexEntryOf(*record, stacks);
  if (!index_.Put(entry, &why)) log_("cannot index report " + id + ": " + why);
  log_(entry.walk_status == "walked"
           ? "report " + id + " walked: " + entry.signature
           : "report " + id + " not walked (" + Member(stacks, "why") + "): " + entry.signature);
}

}  // namespace zq::collector
