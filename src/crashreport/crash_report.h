// The dump directory, the two dumps of a crash and the pruning of older
// full-memory dumps.
#ifndef ZQ_CRASHREPORT_CRASH_REPORT_H_
#define ZQ_CRASHREPORT_CRASH_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/zq_electron_config.h"
#include "dump_comment/annotation_map.h"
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
  // The crash snapshot area that the client handed over (Linux), the source
  // of a minimal dump when the crashed process may not be traced.
  NativeHandleValue snapshot_area = minidump_writer::kNoSnapshotArea;
  // The crash's annotations, which a minimal dump carries with the note of
  // its capture (even when the dumps carry no comment otherwise).
  AnnotationMap annotations;
  // When set, the crashed process stays held from the regular dump to the
  // full one; the caller releases it before releasing the application.
  minidump_writer::HeldProcess* held = nullptr;
  // When set, receives the wall time of each step of the dumps.
  minidump_writer::StepTimes* step_times = nullptr;
};

// How the regular dump of a crash was captured.
enum class DumpCapture {
  kNone,     // no dump was written
  kFull,     // the crashed process was traced: every thread, the full dump may follow
  kMinimal,  // it could not be: the crashed thread alone, from its crash snapshot
};

// The capture's word in the crash log and the annotations: "none", "full",
// "minimal".
std::string_view DumpCaptureName(DumpCapture capture);

// The annotations that name the capture of a dump, and the note of one
// that was not full.
inline constexpr char kCaptureAnnotation[] = "capture";
inline constexpr char kCaptureNoteAnnotation[] = "capture_note";

// The capture of a crash's regular dump and, unless full, why.
struct DumpCaptureResult {
  DumpCapture capture = DumpCapture::kNone;
  std::string note;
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
//
// Where the crashed process may not be traced (the writer's
// IsTracingRefused) the dump is written again from the request's crash
// snapshot area: a minimal dump, whose annotations name its capture with a
// note that other threads and the full dump are not available and why.
// |capture|, when given, receives how the dump was captured.
std::string WriteMinidump(const DumpRequest& request, DumpCaptureResult* capture = nullptr);

// When WriteFullMinidump prunes the older full-memory dumps.
enum class FullDumpPruning {
  kBefore,  // before the new dump is written
  // After it, by the caller's PruneOlderFullMinidumps once the application
  // is released (removing a large file takes milliseconds); a new dump that
  // finds the disk full prunes them at once and is written again.
  kAfter,
};

// Prunes older full-memory dumps of the request's directory (as |pruning|
// says), and writes the full-memory dump beside |regular_path| into a file
// created exclusively (an existing file of that name is never written).
// Returns its path, or empty (one message says why); a dump not written
// whole is removed.
std::string WriteFullMinidump(const DumpRequest& request, std::string_view regular_path,
                              FullDumpPruning pruning = FullDumpPruning::kBefore);

// The pruning that WriteFullMinidump left for later (kAfter): the full
// dumps of the request's directory that PruneFullMinidumps takes, but the
// file at |keep| (the crash's own full dump).
void PruneOlderFullMinidumps(const DumpRequest& request, std::string_view keep);

// Deletes every file of |directory| (ending with a separator) matching
// |pattern| that is this application's: its path holds |app_name| (or that
// name is empty), or its name begins with |executable_name| as dumps hold it
// (DumpNameStem) and "_". Files not ending in ".dmp" exactly are spared, and
// so are other applications' dumps and the file whose path is |keep|.
void PruneFullMinidumps(std::string_view directory, std::string_view pattern,
                        std::string_view app_name, std::string_view executable_name,
                        std::string_view keep = {});

}  // namespace zq

#endif  // ZQ_CRASHREPORT_CRASH_REPORT_H_
