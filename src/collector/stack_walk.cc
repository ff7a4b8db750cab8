/*
 * Runs minidump_stackwalk on a dump and turns its text into the JSON record of the report's
 * stacks. WalkDump runs the tool twice, with and without -m, and hands both outputs to
 * ParseStackwalkOutput. That builds modules, threads and frames from the first output, then adds
 * to each frame how it was found from the second, and last marks the doubtful tail of each thread,
 * which needs those trusts. Failures become records of their own through StackWalkFailure.
 * FindStackwalk settles beforehand which tool to run.
 */
#include "collector/stack_walk.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "collector/cut_text.h"
#include "collector/report_store.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// Gives at least one part, even for an empty text, so callers may read the first without a check.
// Neighbouring separators give empty parts: "0|1||" becomes "0", "1", "" and "". The parts are
// views into |text|, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Calls |line| with each line of |text| (without its line feed).
template <typename Function>
void ForEachLine(std::string_view text, Function line) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// |field| as kept: cut at kMaxWalkTextBytes.
std::string Kept(std::string_view field) { return CutText(field, kMaxWalkTextBytes); }

// The whole text must be a number that fits a long: "", "12x" and an overflowing value all give
// nullopt.
std::optional<long> Number(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The short name of a "Found by: ..." description.
std::string TrustName(std::string_view description) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"given as instruction pointer in context", "context"},
      {"call frame info", "cfi"},
      {"call frame info with scanning", "cfi_scan"},
      {"previous frame's frame pointer", "frame_pointer"},
      {"stack scanning", "scan"},
      {"recovered by external stack walker", "prewalked"},
      {"inline record", "inline"}};
  const auto it = kNames.find(description);
  return std::string(it == kNames.end() ? std::string_view("unknown") : it->second);
}

// Each thread's "Found by" texts, in frame order, from the readable output.
std::map<long, std::vector<std::string>> TrustByThread(std::string_view readable) {
  std::map<long, std::vector<std::string>> trust;
  std::vector<std::string>* current = nullptr;
  ForEachLine(readable, [&](std::string_view line) {
    if (line.starts_with("Thread ")) {
      // In "Thread 12 (crashed)" the space after the number is at 9, so 9 - 7 = 2 characters are
      // taken. Without a space the length is huge and substr stops at the end of the line.
      const auto number = line.substr(7, line.find(' ', 7) - 7);
      const auto index = Number(number);
      // A pointer into a std::map stays valid while other entries are added. It is null for an
      // unreadable number or past the thread limit, so that the lines that follow are not added to
      // the thread before.
      current = index && trust.size() < kMaxWalkThreads ? &trust[*index] : nullptr;
      return;
    }
    if (line.starts_with("Loaded modules:")) current = nullptr;
    const auto found = line.find("Found by: ");
    if (current != nullptr && found != std::string_view::npos && current->size() < kMaxWalkFrames) {
      current->push_back(TrustName(line.substr(found + 10)));
    }
  });
  return trust;
}

// Sets each frame's "scanned_tail" (see stack_walk.h).
void MarkScannedTail(json& frames) {
  // For the trusts context, scan, cfi, scan, inline, the cfi frame moves |tail| to 3 and the scan
  // after it sets |scanned|, so frames 3 and 4 are marked and the scan at 1 is not.
  std::size_t tail = 0;  // where the frames after the last vouching one start
  bool scanned = false;  // one of them was found by scanning
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A frame without a trust reads as "", which counts as vouching, so it ends a tail rather than
    // joining one.
    const std::string trust = frames[i].value("trust", "");
    if (VouchesForFramesAbove(trust)) {
      tail = i + 1;
      scanned = false;
    }
    scanned = scanned || FoundByScanning(trust);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i]["scanned_tail"] = scanned && i >= tail;
}

bool Executable(const std::filesystem::path& path) {
  // Directories can carry the execute bit too, hence the test for a regular file. With |error|
  // given, a failed lookup yields false instead of throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool FoundByScanning(std::string_view trust) { return trust == "scan" || trust == "cfi_scan"; }

bool VouchesForFramesAbove(std::string_view trust) { return !FoundByScanning(trust) && trust != "inline"; }

json ParseStackwalkOutput(std::string_view machine_readable, std::string_view readable) {
  json walked = {{"status", "walked"}, {"symbols", false}, {"truncated", false},
                 {"modules", json::array()}, {"threads", json::array()}};
  std::map<long, std::size_t> thread_slot;  // thread index -> position in "threads"
  // Compared when a thread's first frame line is met, so the Crash line has to come before the
  // frames for any thread to be marked as crashed.
  long crashed_thread = -1;
  bool truncated = false;
  ForEachLine(machine_readable, [&](std::string_view line) {
    const auto fields = Split(line, '|');
    if (fields[0] == "OS" && fields.size() >= 2) {
      walked["os"] = Kept(fields[1]);
      if (fields.size() >= 3 && !fields[2].empty()) walked["os_version"] = Kept(fields[2]);
    } else if (fields[0] == "CPU" && fields.size() >= 2) {
      walked["cpu"] = Kept(fields[1]);
      if (fields.size() >= 3 && !fields[2].empty()) walked["cpu_info"] = Kept(fields[2]);
    } else if (fields[0] == "Crash" && fields.size() >= 4) {
      crashed_thread = Number(fields[3]).value_or(-1);
      walked["crash"] = {{"reason", Kept(fields[1])},
                         {"address", Kept(fields[2])},
                         {"thread", crashed_thread}};
    } else if (fields[0] == "Module" && fields.size() >= 8) {
      // Modules past the limit are dropped, and the record says so through "truncated"; the other
      // lines are still read.
      if (walked["modules"].size() >= kMaxWalkModules) {
        truncated = true;
        return;
      }
      walked["modules"].push_back({{"code_file", Kept(fields[1])},
                                   {"version", Kept(fields[2])},
                                   {"debug_file", Kept(fields[3])},
                                   {"debug_id", Kept(fields[4])},
                                   {"main", fields[7] == "1"}});
    } else if (fields.size() == 7) {
      const auto thread = Number(fields[0]);
      const auto frame = Number(fields[1]);
      if (!thread || !frame) return;
      auto slot = thread_slot.find(*thread);
      if (slot == thread_slot.end()) {
        if (thread_slot.size() >= kMaxWalkThreads) {
          truncated = true;
          return;
        }
        // The slot is the array's size before the push below, so the order of appearance counts
        // and not the index: if thread 3 is listed first, it gets slot 0.
        slot = thread_slot.emplace(*thread, walked["threads"].size()).first;
        walked["threads"].push_back({{"index", *thread},
                                     {"crashed", *thread == crashed_thread},
                                     {"frames", json::array()}});
      }
      json& frames = walked["threads"][slot->second]["frames"];
      if (frames.size() >= kMaxWalkFrames) {
        truncated = true;
        return;
      }
      json entry = {{"module", Kept(fields[2])}, {"offset", Kept(fields[6])}};
      if (!fields[3].empty()) {
        entry["function"] = Kept(fields[3]);
        walked["symbols"] = true;
      }
      if (!fields[4].empty()) entry["file"] = Kept(fields[4]);
      if (const auto number = Number(fields[5])) entry["line"] = *number;
      frames.push_back(std::move(entry));
    }
  });
  // Trusts are matched to frames by position, the first "Found by" line going to the first frame.
  // When one list is shorter the rest is left alone, so frames may end up without a "trust".
  for (const auto& [thread, found] : TrustByThread(readable)) {
    const auto slot = thread_slot.find(thread);
    if (slot == thread_slot.end()) continue;
    json& frames = walked["threads"][slot->second]["frames"];
    for (std::size_t i = 0; i < found.size() && i < frames.size(); ++i) frames[i]["trust"] = found[i];
  }
  for (json& thread : walked["threads"]) MarkScannedTail(thread["frames"]);
  walked["truncated"] = truncated;
  return walked;
}

json StackWalkFailure(std::string_view status, std::string_view why) {
  return {{"status", std::string(status)}, {"why", std::string(why)}};
}

json WalkDump(const std::string& stackwalk, int dump, int symbols_dir, const ChildLimits& limits) {
  if (stackwalk.empty()) {
    return StackWalkFailure("unavailable",
                            "no minidump_stackwalk (run scripts/setup, or give --stackwalk PATH)");
  }
  const std::vector<int> descriptors = {dump, symbols_dir};
  // These paths fix the order of |descriptors|: the dump has to be 3 in the child and the symbols
  // directory 4.
  const std::string dump_path = "/proc/self/fd/3", symbols_path = "/proc/self/fd/4";
  const ChildResult machine = RunBoundedChild({stackwalk, "-m", dump_path, symbols_path}, limits, descriptors);
  if (const auto failure = DescribeChildFailure(machine, limits); !failure.empty()) {
    return StackWalkFailure("failed", "minidump_stackwalk " + failure);
  }
  // Only the trusts come from this run, so its failure is not tested: it costs those and not the
  // walk.
  const ChildResult readable = RunBoundedChild({stackwalk, dump_path, symbols_path}, limits, descriptors);
  json walked = ParseStackwalkOutput(machine.output, readable.output);
  // A run that ends well may still have printed nothing usable; that is recorded as failed rather
  // than as an empty walk.
  if (!walked.contains("crash") && walked["threads"].empty()) {
    return StackWalkFailure("failed", "minidump_stackwalk found no crash and no thread in the dump");
  }
  if (machine.output_truncated) walked["truncated"] = true;
  walked["walked_time"] = UtcTimestampNow();
  return walked;
}

bool FindStackwalk(const std::string& configured, std::string* path, std::string* why) {
  path->clear();
  if (configured == "none") return true;
  if (!configured.empty()) {
    if (!Executable(configured)) {
      *why = "--stackwalk " + configured + " is not an executable file";
      return false;
    }
    *path = configured;
    return true;
  }
  const std::filesystem::path installed = ZQ_MINIDUMP_TOOLS_DIR "/minidump_stackwalk";
  if (Executable(installed)) {
    *path = installed.string();
    return true;
  }
  const char* search = std::getenv("PATH");
  for (const auto folder : Split(search != nullptr ? search : "", ':')) {
    // An empty PATH entry would mean the current directory; it is not searched.
    if (folder.empty()) continue;
    const auto candidate = std::filesystem::path(folder) / "minidump_stackwalk";
    if (Executable(candidate)) {
      *path = candidate.string();
      break;
    }
  }
  // Finding no tool is not an error: |path| stays empty, which WalkDump answers with an
  // "unavailable" record.
  return true;
}

}  // namespace zq::collector
