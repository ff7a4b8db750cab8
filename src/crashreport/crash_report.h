// The dump directory, the two dumps of a crash and the pruning of older
// full-memory dumps.
#ifndef ZQ_CRASHREPORT_CRASH_REPORT_H_
#define ZQ_CRASHREPORT_CRASH_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "minidump_writer/minidump_writer.h"
#include "platform/platform_native.h"

namespace zq {

// Suffix that names full-memory dumps, and the pattern that finds them.
inline constexpr std::string_view kFullDumpSuffix = "_full.dmp";
inline constexpr std::string_view kFullDumpPattern = "*_full.dmp";

// The application name that names the default dump directory: the crash's,
// else the configured one (cleaned to one path component). The crash runs
// and the pending-dump sweep take the same.
std::string DumpApplicationName();

// The directory dumps go to, created if missing and checked to be private
// to the user (platform::EnsurePrivateDirectory): the configured
// crash_dump_dir when set and private (used as is); else the default
// (platform::GetDefaultDumpDirectory of DumpApplicationName). When the
// configured one fails the check the default is taken and one message says
// why; empty, with one message, when no private directory can be had.
std::string GetDumpDirectory();

// The executable's name as dump names in |directory| hold it: fitted
// (FitPathComponent) so that every file named after a dump, the longest
// being the manifest's temporary "<stem>_<tick>.dmp.json.tmp<16 hex>", fits
// in one entry's name and in the platform's path length.
std::string DumpNameStem(std::string_view executable_name, std::string_view directory);

// The regular dump's file name for |executable_name| at |tick_count|:
// "<executable_name>_<tick_count>.dmp".
std::string RegularDumpName(std::string_view executable_name, std::uint32_t tick_count);

// The full-memory dump's path for a regular dump's path: its last four
// characters replaced by "_full.dmp".
std::string FullDumpPath(std::string_view regular_path);

// Writes the regular dump into the dump directory (created if missing),
// creating its file exclusively under the executable's name (DumpNameStem).
// Returns its path, or empty when no dump was written (one message says
// why; a writer failure is also logged at ERROR and its file removed).
std::string WriteMinidump(std::uint32_t process_id, std::uint32_t thread_id,
                          NativeHandleValue process, std::uint64_t exception_pointers,
                          const std::vector<minidump::MinidumpUserStream>& user_streams);

// Prunes older full-memory dumps, then writes the full-memory dump beside
// |regular_path| into a file created exclusively (an existing file of that
// name is never written). Returns its path, or empty (one message says why);
// a dump not written whole is removed.
std::string WriteFullMinidump(std::uint32_t process_id, std::uint32_t thread_id,
                              NativeHandleValue process, std::uint64_t exception_pointers,
                              std::string_view regular_path,
                              const std::vector<minidump::MinidumpUserStream>& user_streams);

// Deletes every file of |directory| (ending with a separator) matching
// |pattern| that is this application's: its path holds the crash's
// application name (or that name is empty), or its name begins with the
// crashed executable's name as dumps hold it (DumpNameStem) and "_". Files not ending in ".dmp" exactly are
// spared, and so are other applications' dumps.
void PruneFullMinidumps(std::string_view directory, std::string_view pattern);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_CRASH_REPORT_H_
