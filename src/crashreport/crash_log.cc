#include "crashreport/crash_log.h"

#include "config/config_util.h"
#include "crashreport/crashed_process.h"
#include "platform/clock.h"
#include "platform/directories.h"
#include "platform/file_io.h"

namespace zq {
namespace {

// How long a reporter waits for another one to finish with the file.
constexpr int kLockTimeoutMs = 10000;

std::string JoinLines(const std::vector<std::string>& lines, std::size_t first) {
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) text.append(lines[i]).append(kTextLineEnd);
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> CrashLogFile::ReadLines() const {
  std::vector<std::string> lines;
  if (!platform::PathExists(path_)) return lines;
  constexpr platform::ReadLimits kCrashLogLimits{std::size_t{64} << 20, /*follow_symlink=*/false};
  const auto content = platform::ReadWholeFile(path_, nullptr, kCrashLogLimits);
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Text mode reads CR LF as a line feed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

bool CrashLogFile::Append(std::string_view record) const {
  platform::ScopedFileLock lock(path_ + ".lock", kLockTimeoutMs);
  if (!lock.locked()) return false;
  const auto lines = ReadLines();
  if (!lines) return false;
  const std::string line = std::string(record) + kTextLineEnd;
  if (lines->size() < kCrashLogMaxLines) return platform::AppendToFile(path_, line);
  return platform::ReplaceFileContent(
      path_, JoinLines(*lines, lines->size() - (kCrashLogMaxLines - 1)) + line);
}

std::string CrashLogPath(std::string_view app_name) {
  const auto folder = platform::GetRoamingAppDataDirectory();
  if (!folder) return {};
  return *folder + kPathSeparator + std::string(app_name) + kPathSeparator + kCrashLogFileName;
}

bool IsProcessOfApplication(std::string_view executable_name, std::string_view app_name) {
  if (executable_name.size() >= 4) {
    const auto cut = executable_name.find(".exe");
    if (cut != std::string_view::npos) executable_name = executable_name.substr(0, cut);
  }
  return executable_name == app_name;
}

nlohmann::json BuildCrashLogRecord(std::uint32_t process_id, NativeHandleValue process,
                                   std::string_view dump_path, std::int64_t crash_time_ms,
                                   const std::vector<platform::ProcessEntry>* processes,
                                   std::string_view app_name) {
  nlohmann::json record = nlohmann::json::object();
  record["process_name"] = std::string(app_name);
  record["crash_time"] = std::to_string(crash_time_ms);
  record["dump_path"] = std::string(dump_path);
  record["crash_process"] = {{"pid", process_id}, {"command_line", ReadProcessCommandLine(process)}};
  record["other_process"] = nullptr;
  if (processes != nullptr) {
    for (const auto& entry : *processes) {
      if (entry.process_id == process_id ||
          !IsProcessOfApplication(entry.executable_name, app_name)) {
        continue;
      }
      nlohmann::json other = {{"pid", entry.process_id}};
      if (const auto handle = platform::OpenProcessForQuery(entry.process_id); handle.valid()) {
        other["command_line"] = ReadProcessCommandLine(handle.get());
      }
      record["other_process"].push_back(std::move(other));
    }
  }
  return record;
}

void AppendCrashLogRecord(std::uint32_t process_id, NativeHandleValue process,
                          std::string_view dump_path) {
  const CrashContext& context = GlobalCrashContext();
  const std::string path = CrashLogPath(context.app_name);
  if (path.empty()) return;
  const std::int64_t now_ms =
      (platform::CurrentTimeMicrosSince1601() - 11644473600LL * 1000000) / 1000;
  const auto processes = platform::ListProcesses();
  const nlohmann::json record = BuildCrashLogRecord(
      process_id, process, dump_path, now_ms, processes ? &*processes : nullptr, context.app_name);
  CrashLogFile(path).Append(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zq
