#include "crashreport/crash_report.h"

#include <algorithm>
#include <cstring>

#include "dump_comment/minidump_comment.h"
#include "minidump_writer/step_times.h"

#include "base/path_component.h"
#include "platform/path_names.h"
#include "log/logging.h"
#include "platform/clock.h"
#include "platform/directories.h"
#include "platform/file_io.h"
#include "platform/private_directory.h"

namespace zq {
namespace {

// Names tried after the first when a dump of that name exists already.
constexpr std::uint32_t kNameAttempts = 64;

// What the longest file named after a regular dump adds to the executable's
// name: the manifest's temporary file "_<tick>.dmp.json.tmp<16 hex digits>",
// a tick of ten digits ("_<tick>_full.dmp" is shorter).
constexpr std::size_t kDumpNameSuffixBytes = 40;

// Creates the regular dump in |directory| under a name of its own: two
// crashes in the same millisecond must not share (and overwrite) one file.
// The name's tick count then counts on. Sets |*path|; invalid on failure,
// with the reason in |error|.
platform::ScopedFile CreateRegularDumpFile(const std::string& directory,
                                           std::string_view executable_name, std::string* path,
                                           std::string* error) {
  const std::uint32_t tick = platform::GetTickCount32();
  const std::string stem = DumpNameStem(executable_name, directory);
  for (std::uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    *path = platform::AppendPathComponent(directory, RegularDumpName(stem, tick + attempt));
    bool exists = false;
    platform::ScopedFile file = platform::CreateNewFileForWriting(*path, &exists, error);
    if (file.valid() || !exists) return file;
  }
  *error = std::to_string(kNameAttempts) + " names taken";
  return {};
}

// The writer's request for one dump of |request| with |flags|.
minidump_writer::MinidumpRequest MakeRequest(const DumpRequest& request, std::uint32_t flags) {
  return minidump_writer::MinidumpRequest{request.process_id, request.thread_id, request.process,
                                          request.exception_pointers, flags, request.user_streams,
                                          request.snapshot_area, request.held,
                                          request.step_times};
}

// Writes one dump into |file|, created at |path|. A dump that could not be
// written whole is removed: a cut dump is unreadable, and on a full disk it
// would take the room the next crash needs.
bool WriteDumpOrRemove(platform::ScopedFile file, const std::string& path,
                       const minidump_writer::MinidumpRequest& request, std::uint32_t* error) {
  const bool written = minidump_writer::WriteMinidumpToFile(file.get(), request, error);
  if (file.Close() && written) return true;
  if (platform::DeleteFilePath(path)) {
    PrintMessage("[zq_crash] incomplete dump removed: %s", path.c_str());
  } else {
    PrintMessage("[zq_crash] incomplete dump left, it cannot be removed: %s", path.c_str());
  }
  return false;
}

std::string ChooseDumpDirectory(const std::string& configured, const std::string& app_name) {
  std::string refused;  // why the configured directory was not taken
  if (!configured.empty()) {
    std::string reason;
    if (platform::EnsurePrivateDirectory(configured, &reason)) return configured;
    refused = configured + " " + reason;
  }
  std::string note;
  const std::string fallback = platform::GetDefaultDumpDirectory(app_name, &note);
  if (!note.empty()) PrintMessage("[zq_crash] dump directory: %s", note.c_str());
  std::string reason = "the system names no default folder";
  if (!fallback.empty() && platform::EnsurePrivateDirectory(fallback, &reason)) {
    if (!refused.empty()) {
      PrintMessage("[zq_crash] dump directory %s: using %s", refused.c_str(), fallback.c_str());
    }
    return fallback;
  }
  PrintMessage("[zq_crash] no private dump directory (%s%s%s %s): no dump is written", refused.c_str(),
               refused.empty() ? "" : "; ", fallback.c_str(), reason.c_str());
  return {};
}

// Writes the minimal dump of |request| from its crash snapshot area after
// tracing was refused with |refusal|: the annotations name the capture and
// say what is missing. Returns its path, or empty (one message says why).
std::string WriteMinimalMinidump(const DumpRequest& request, const std::string& refusal,
                                 DumpCaptureResult* result) {
  const std::string note = "the crashed process may not be traced (" + refusal +
                           "): the crashed thread alone, from its crash snapshot; other threads, "
                           "their stacks and the full memory dump are not available";
  std::string path, error_text;
  platform::ScopedFile file =
      CreateRegularDumpFile(request.directory, request.executable_name, &path, &error_text);
  if (!file.valid()) {
    PrintMessage("[zq_crash] no minimal dump written: cannot create %s: %s", path.c_str(), error_text.c_str());
    return {};
  }
  AnnotationMap annotations = request.annotations;
  annotations[kCaptureAnnotation] = std::string(DumpCaptureName(DumpCapture::kMinimal));
  annotations[kCaptureNoteAnnotation] = note;
  minidump_writer::MinidumpRequest minimal = MakeRequest(request, minidump_writer::kRegularDumpFlags);
  minimal.user_streams = CommentUserStream(annotations);
  std::string why;
  std::uint32_t error = 0;
  const bool written = minidump_writer::WriteMinimalMinidumpToFile(file.get(), minimal, &why, &error);
  if (file.Close() && written) {
    result->capture = DumpCapture::kMinimal;
    result->note = note;
    PrintMessage("[zq_crash] capture: minimal: %s: %s", note.c_str(), path.c_str());
    return path;
  }
  platform::DeleteFilePath(path);
  PrintMessage("[zq_crash] capture: none: the crashed process may not be traced (%s) and no minimal dump "
               "could be written: %s",
               refusal.c_str(), why.empty() ? "the file could not be written" : why.c_str());
  return {};
}

// |directory| ending with a separator.
std::string DirectoryWithSeparator(std::string directory) {
  if (directory.empty() || (directory.back() != '/' && directory.back() != '\\')) {
    directory.push_back(kPathSeparator);
  }
  return directory;
}

}  // namespace

std::string DumpApplicationName(const std::string& crash_app_name, const CrashReporterConfig& config) {
  return crash_app_name.empty() ? CleanPathComponent(config.app_name) : crash_app_name;
}

std::string GetDumpDirectory(const CrashReporterConfig& config, const std::string& app_name) {
  return ChooseDumpDirectory(config.crash_dump_dir, app_name);
}

std::string DumpNameStem(std::string_view executable_name, std::string_view directory) {
  const std::size_t room_in_path =
      kMaxPathLength > directory.size() + 1 + kDumpNameSuffixBytes
          ? kMaxPathLength - directory.size() - 1 - kDumpNameSuffixBytes
          : 0;
  return FitPathComponent(executable_name,
                          std::min(kMaxPathComponentBytes - kDumpNameSuffixBytes, room_in_path));
}

std::string RegularDumpName(std::string_view executable_name, std::uint32_t tick_count) {
  return std::string(executable_name) + "_" + std::to_string(tick_count) + ".dmp";
}

std::string FullDumpPath(std::string_view regular_path) {
  const std::size_t keep = regular_path.size() >= 4 ? regular_path.size() - 4 : 0;
  return std::string(regular_path.substr(0, keep)) + std::string(kFullDumpSuffix);
}

std::string_view DumpCaptureName(DumpCapture capture) {
  switch (capture) {
    case DumpCapture::kFull:
      return "full";
    case DumpCapture::kMinimal:
      return "minimal";
    case DumpCapture::kNone:
      break;
  }
  return "none";
}

std::string WriteMinidump(const DumpRequest& request, DumpCaptureResult* capture) {
  DumpCaptureResult ignored;
  DumpCaptureResult& result = capture != nullptr ? *capture : ignored;
  result = {};
  const std::string& directory = request.directory;
  if (directory.empty()) return {};
  if (request.step_times != nullptr) {
    request.step_times->SetPrefix("");
    request.step_times->Restart();
  }
  std::string path, error_text;
  platform::ScopedFile file =
      CreateRegularDumpFile(directory, request.executable_name, &path, &error_text);
  minidump_writer::MarkStep(request.step_times, "create");
  if (!file.valid()) {
    PrintMessage("[zq_crash] no dump written: cannot create %s: %s", path.c_str(), error_text.c_str());
    return {};
  }
  std::uint32_t error = 0;
  const bool written = WriteDumpOrRemove(
      std::move(file), path, MakeRequest(request, minidump_writer::kRegularDumpFlags), &error);
  minidump_writer::MarkStep(request.step_times, "close");
  if (written) {
    result.capture = DumpCapture::kFull;
    PrintMessage("[zq_crash] capture: full");
    return path;
  }
  ZQ_LOG(ERROR) << "MiniDumpWriteDump failed: " << error;
  if (!minidump_writer::IsTracingRefused(error)) return {};
  return WriteMinimalMinidump(request, std::strerror(static_cast<int>(error)), &result);
}

std::string WriteFullMinidump(const DumpRequest& request, std::string_view regular_path,
                              FullDumpPruning pruning) {
  const std::string directory = DirectoryWithSeparator(request.directory);
  if (request.step_times != nullptr) {
    request.step_times->SetPrefix("full ");
    request.step_times->Restart();
  }
  // Older full dumps go first: on a full disk they hold the room this one needs.
  if (pruning == FullDumpPruning::kBefore) {
    PruneFullMinidumps(directory, kFullDumpPattern, request.app_name, request.executable_name);
    minidump_writer::MarkStep(request.step_times, "prune");
  }
  const std::string path = FullDumpPath(regular_path);
  for (bool pruned = pruning == FullDumpPruning::kBefore;; pruned = true) {
    bool exists = false;
    std::string error_text;
    platform::ScopedFile file = platform::CreateNewFileForWriting(path, &exists, &error_text);
    minidump_writer::MarkStep(request.step_times, "create");
    if (!file.valid()) {
      if (exists) {
        PrintMessage("[zq_crash] %s exists already: not overwritten", path.c_str());
      } else {
        PrintMessage("[zq_crash] no full dump written: cannot create %s: %s", path.c_str(),
                     error_text.c_str());
      }
      return {};
    }
    std::uint32_t error = 0;
    const bool written = WriteDumpOrRemove(
        std::move(file), path, MakeRequest(request, minidump_writer::kFullMemoryDumpFlags), &error);
    minidump_writer::MarkStep(request.step_times, "close");
    if (written) return path;
    // The disk is full: the older full dumps make room, as they would have
    // if pruned first.
    if (pruned || !minidump_writer::IsDiskFull(error)) return {};
    PruneFullMinidumps(directory, kFullDumpPattern, request.app_name, request.executable_name);
    minidump_writer::MarkStep(request.step_times, "prune");
  }
}

void PruneOlderFullMinidumps(const DumpRequest& request, std::string_view keep) {
  if (request.directory.empty()) return;
  PruneFullMinidumps(DirectoryWithSeparator(request.directory), kFullDumpPattern, request.app_name,
                     request.executable_name, keep);
}

void PruneFullMinidumps(std::string_view directory, std::string_view pattern,
                        std::string_view app_name, std::string_view executable_name,
                        std::string_view keep) {
  const std::string dir(directory);
  const std::string stem = DumpNameStem(executable_name, dir);
  for (const auto& entry : platform::FindFiles(dir, pattern)) {
    const std::string candidate = dir + entry.name;
    // This application's: its name in the path, or a name that begins with
    // the crashed executable's name as the reporter names dumps.
    const bool ours = app_name.empty() || candidate.find(app_name) != std::string::npos ||
                      (!stem.empty() && entry.name.starts_with(stem + "_"));
    const bool is_dump = candidate.size() >= 5 && candidate.ends_with(".dmp");
    if (ours && is_dump && candidate != keep) platform::DeleteFilePath(candidate);
  }
}

}  // namespace zq
