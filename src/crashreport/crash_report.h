// The dump directory, the two dumps of a crash and the pruning of older
// full-memory dumps.
#ifndef ZQ_CRASHREPORT_CRASH_REPORT_H_
#define ZQ_CRASHREPORT_CRASH_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/minidump_writer.h"
#include "platform/platform_native.h"

namespace zq {

// Suffix that names full-memory dumps, and the pattern that finds them.
inline constexpr std::string_view kFullDumpSuffix = "_full.dmp";
inline constexpr std::string_view kFullDumpPattern = "*_full.dmp";

// The configured crash_dump_dir when set (used as is); else the temporary
// directory followed by the crash's application name and a separator.
std::string GetDumpDirectory();

// The temporary-files directory as dump paths use it: empty when it has 260
// characters or more.
std::string DumpTempDirectory();

// The regular dump's file name for |executable_name| at |tick_count|:
// "<executable_name>_<tick_count>.dmp".
std::string RegularDumpName(std::string_view executable_name, std::uint32_t tick_count);

// The full-memory dump's path for a regular dump's path: its last four
// characters replaced by "_full.dmp".
std::string FullDumpPath(std::string_view regular_path);

// Writes the regular dump into the dump directory (created if missing).
// Returns its path, or empty when no dump was written (a writer failure is
// logged at ERROR; a file that cannot be created is not).
std::string WriteMinidump(std::uint32_t process_id, std::uint32_t thread_id,
                          NativeHandleValue process, std::uint64_t exception_pointers,
                          const std::vector<platform::MinidumpUserStream>& user_streams);

// Writes the full-memory dump beside |regular_path|, then prunes older
// full-memory dumps. Returns its path, or empty (nothing logged).
std::string WriteFullMinidump(std::uint32_t process_id, std::uint32_t thread_id,
                              NativeHandleValue process, std::uint64_t exception_pointers,
                              std::string_view regular_path,
                              const std::vector<platform::MinidumpUserStream>& user_streams);

// Deletes every file of |directory| (ending with a separator) matching
// |pattern| except the newest by creation time, sparing files whose path
// lacks the crash's application name (when it has one) or does not end in
// ".dmp" exactly.
void PruneFullMinidumps(std::string_view directory, std::string_view pattern);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_CRASH_REPORT_H_
