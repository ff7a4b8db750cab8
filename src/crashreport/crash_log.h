// The per-application crash log: one JSON line per crash, the latest 100.
#ifndef ZQ_CRASHREPORT_CRASH_LOG_H_
#define ZQ_CRASHREPORT_CRASH_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crashreport/crash_context.h"
#include "platform/file_io.h"
#include "platform/platform_native.h"
#include "platform/process.h"

namespace zq {

inline constexpr const char* kCrashLogFileName = "crash_log.txt";
// Most lines the file holds.
inline constexpr std::size_t kCrashLogMaxLines = 100;
// Most bytes of the file's end that are read to find its last lines: 100
// records of 40 KiB (a record lists the application's processes with their
// command lines). Lines before that are dropped when the file is rewritten.
inline constexpr std::size_t kCrashLogMaxTailBytes = std::size_t{4} << 20;

// The end of the crash log, as an append needs it.
struct CrashLogTail {
  // The file's last whole lines, oldest first, without their line ends. A
  // last line without a line feed counts as a line.
  std::vector<std::string> lines;
  // Lines before |lines| were left unread: more lines than asked for, or
  // more bytes than kCrashLogMaxTailBytes.
  bool earlier_lines = false;
  // The file does not end with a line feed (a record cut short by a full
  // disk, or a damaged file).
  bool unterminated = false;
};

// The crash log file: appends records, keeping the newest kCrashLogMaxLines.
// Concurrent writers (reporters of the same application) are serialised by
// a lock file beside it, and a rewrite replaces the file atomically. Time
// and memory go by what the last lines need, whatever the file's size: it
// is read backwards from its end, in blocks.
class CrashLogFile final {
 public:
  explicit CrashLogFile(std::string path) : path_(std::move(path)) {}

  // Appends |record| as one line (text mode: CR LF on Windows). A file that
  // would pass kCrashLogMaxLines lines, or that holds more than
  // kCrashLogMaxTailBytes past its last lines, is rewritten with its last
  // whole lines and the record; a last line cut short is ended first. True
  // when it was written; false (silently) when the file cannot be read,
  // locked or written. With |later| given, a rewrite leaves the flush of
  // the new content and the freeing of the old to the caller
  // (platform::ReplaceFileContent).
  bool Append(std::string_view record, platform::DeferredReplaceWork* later = nullptr) const;

  // The last |max_lines| lines of the file, read backwards in blocks: none
  // when the file does not exist, nullopt when it cannot be read (not a
  // regular file, a symbolic link, a read error).
  std::optional<CrashLogTail> ReadTail(std::size_t max_lines) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The crash log's path: the roaming application-data folder, the
// application name and "crash_log.txt"; empty when the folder is unknown.
std::string CrashLogPath(std::string_view app_name);

// True when a process named |executable_name| (cut before its first ".exe"
// when the name has four characters or more) belongs to |app_name|.
bool IsProcessOfApplication(std::string_view executable_name, std::string_view app_name);

// The record of one crash: crash_process, crash_time, dump_path,
// other_process (null or an array) and process_name, compact and in byte
// order of member names.
nlohmann::json BuildCrashLogRecord(std::uint32_t process_id, NativeHandleValue process,
                                   std::string_view dump_path, std::int64_t crash_time_ms,
                                   const std::vector<platform::ProcessEntry>* processes,
                                   std::string_view app_name);

// Builds the crash's record and appends it to the crash log of |app_name|
// (the crash's application name). A rewrite of the log leaves in |later|
// what may wait until the application is released: the new content's flush
// and the freeing of the old content (a large damaged log takes long to
// free). |capture|, when given, names how the dump was captured (member
// "capture") and |capture_note| what a capture short of full lacks
// ("capture_note").
void AppendCrashLogRecord(std::uint32_t process_id, NativeHandleValue process,
                          std::string_view dump_path, const std::string& app_name,
                          platform::DeferredReplaceWork* later, std::string_view capture = {},
                          std::string_view capture_note = {});

}  // namespace zq

#endif  // ZQ_CRASHREPORT_CRASH_LOG_H_
