// The dump directory, the two dumps of a crash and the pruning of older
// full-memory dumps.
#ifndef ZQ_CRASHREPORT_CRASH_REPORT_H_
#define ZQ_CRASHREPORT_CRASH_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/zq_electron_config.h"
#include "minidump_writer/minidump_writer.h"
#include "platform/platform_native.h"

namespace zq {

// Suffix that names full-memory dumps, and the pattern that finds them.
inline constexpr std::string_view kFullDumpSuffix = "_full.dmp";
inline constexpr std::string_view kFullDumpPattern = "*_full.dmp";

// The application name that names the default dump directory: the crash's
// |crash_app_name|, else the one of |config| (cleaned to one path
// component). The crash runs and the pending-dump sweep take the same.
std::string DumpApplicationName(const std::string& crash_app_name, const CrashReporterConfig& config);

// The directory dumps go to, created if missing and checked to be private
// to the user (platform::EnsurePrivateDirectory): the crash_dump_dir of
// |config| when set and private (used as is); else the default
// (platform::GetDefaultDumpDirectory of |app_name|, a DumpApplicationName).
// When the configured one fails the check the default is taken and one
// message says why; empty, with one message, when no private directory can
// be had. Every call checks (and explains) anew: a run chooses its
// directory once and hands it on.
std::string GetDumpDirectory(const CrashReporterConfig& config, const std::string& app_name);

// One dump of a crash: what the hand-off names (process, crashing thread,
// exception record), the streams the dump carries and where it goes.
struct DumpRequest {
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  NativeHandleValue process = 0;
  std::uint64_t exception_pointers = 0;  // address inside the crashed process
  std::vector<minidump::MinidumpUserStream> user_streams;
  std::string directory;        // the run's dump directory (GetDumpDirectory); empty: none
  std::string app_name;         // the crash's application name; empty when none is known
  std::string executable_name;  // the crashed executable's name, which names the dumps
};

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

// Writes the regular dump of |request| into its directory, creating its
// file exclusively under the executable's name (DumpNameStem). Returns its
// path, or empty when no dump was written (an empty directory, or one
// message says why; a writer failure is also logged at ERROR and its file
// removed).
std::string WriteMinidump(const DumpRequest& request);

// Prunes older full-memory dumps of the request's directory, then writes
// the full-memory dump beside |regular_path| into a file created
// exclusively (an existing file of that name is never written). Returns its
// path, or empty (one message says why); a dump not written whole is
// removed.
std::string WriteFullMinidump(const DumpRequest& request, std::string_view regular_path);

// Deletes every file of |directory| (ending with a separator) matching
// |pattern| that is this application's: its path holds |app_name| (or that
// name is empty), or its name begins with |executable_name| as dumps hold it
// (DumpNameStem) and "_". Files not ending in ".dmp" exactly are spared, and
// so are other applications' dumps.
void PruneFullMinidumps(std::string_view directory, std::string_view pattern,
                        std::string_view app_name, std::string_view executable_name);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_CRASH_REPORT_H_
