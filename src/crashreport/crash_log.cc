#include "crashreport/crash_log.h"

#include <algorithm>

#include "config/config_util.h"
#include "crashreport/crashed_process.h"
#include "platform/clock.h"
#include "platform/directories.h"
#include "platform/file_io.h"

namespace zq {
namespace {

// How long a reporter waits for another one to finish with the file.
constexpr int kLockTimeoutMs = 10000;
// Bytes read at a time from the file's end.
constexpr std::size_t kTailBlockBytes = 65536;

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append(kTextLineEnd);
  return text;
}

// The lines of |text|, split at line feeds; a last line without one counts.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Text mode reads CR LF as a line feed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<CrashLogTail> CrashLogFile::ReadTail(std::size_t max_lines) const {
  CrashLogTail tail;
  platform::ScopedFile file = platform::OpenFileForReading(path_, nullptr, /*follow_symlink=*/false);
  if (!file.valid()) {
    if (!platform::PathExists(path_)) return tail;
    return std::nullopt;
  }
  const std::optional<std::uint64_t> size = platform::FileSize(file.get());
  if (!size) return std::nullopt;
  if (max_lines == 0) {
    tail.earlier_lines = *size > 0;
    return tail;
  }
  // Blocks from the end backwards, until |max_lines| line feeds that begin
  // a line, the start of the file or the byte limit. Each line feed but the
  // file's last one begins a line.
  std::vector<std::string> blocks;  // newest first
  std::uint64_t position = *size;   // where the blocks read so far begin
  std::uint64_t first_kept = 0;     // where the kept lines begin
  std::size_t line_starts = 0;
  while (position > 0) {
    const std::uint64_t read_so_far = *size - position;
    if (read_so_far >= kCrashLogMaxTailBytes) {
      // Too much for the last lines: keep the whole ones read, drop the rest.
      tail.earlier_lines = true;
      first_kept = line_starts > 0 ? first_kept : *size;
      break;
    }
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>({kTailBlockBytes, position, kCrashLogMaxTailBytes - read_so_far}));
    position -= length;
    std::string block(length, '\0');
    for (std::size_t done = 0; done < length;) {
      const std::int64_t got =
          platform::ReadFromFileAt(file.get(), position + done, block.data() + done, length - done);
      if (got <= 0) return std::nullopt;  // a read error, or a file cut meanwhile
      done += static_cast<std::size_t>(got);
    }
    if (blocks.empty()) tail.unterminated = block.back() != '\n';
    const std::string_view text = block;
    for (std::size_t end = text.size(); end > 0;) {
      const std::size_t at = text.rfind('\n', end - 1);
      if (at == std::string_view::npos) break;
      end = at;
      if (position + at + 1 == *size) continue;  // the last line's own line end
      first_kept = position + at + 1;
      if (++line_starts == max_lines) break;
    }
    blocks.push_back(std::move(block));
    if (line_starts >= max_lines) {
      tail.earlier_lines = true;
      break;
    }
  }
  if (!tail.earlier_lines) first_kept = 0;
  std::string text;
  text.reserve(static_cast<std::size_t>(*size - position));
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) text += *block;
  tail.lines = SplitLines(std::string_view(text).substr(static_cast<std::size_t>(first_kept - position)));
  return tail;
}

bool CrashLogFile::Append(std::string_view record, platform::DeferredReplaceWork* later) const {
  platform::ScopedFileLock lock(path_ + ".lock", kLockTimeoutMs);
  if (!lock.locked()) return false;
  // Room for the record: the file's last lines but one.
  const auto tail = ReadTail(kCrashLogMaxLines - 1);
  if (!tail) return false;
  const std::string line = std::string(record) + kTextLineEnd;
  if (!tail->earlier_lines) {
    // A last record cut short keeps its own line.
    return platform::AppendToFile(path_, (tail->unterminated ? kTextLineEnd : "") + line);
  }
  return platform::ReplaceFileContent(path_, JoinLines(tail->lines) + line, later);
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
                          std::string_view dump_path, const std::string& app_name,
                          platform::DeferredReplaceWork* later, std::string_view capture,
                          std::string_view capture_note) {
  const std::string path = CrashLogPath(app_name);
  if (path.empty()) return;
  const std::int64_t now_ms =
      (platform::CurrentTimeMicrosSince1601() - 11644473600LL * 1000000) / 1000;
  const auto processes = platform::ListProcesses();
  nlohmann::json record = BuildCrashLogRecord(
      process_id, process, dump_path, now_ms, processes ? &*processes : nullptr, app_name);
  if (!capture.empty()) record["capture"] = std::string(capture);
  if (!capture_note.empty()) record["capture_note"] = std::string(capture_note);
  CrashLogFile(path).Append(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            later);
}

}  // namespace zq
