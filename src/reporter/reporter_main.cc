#include "reporter/reporter_main.h"

#include <chrono>
#include <cstdio>
#include <span>

#include "base/path_component.h"
#include "base/utf8.h"
#include "config/zq_electron_config.h"
#include "crashreport/crash_annotations.h"
#include "crashreport/crash_context.h"
#include "crashreport/crash_log.h"
#include "crashreport/crash_report.h"
#include "crashreport/crashed_process.h"
#include "crashreport/dump_storage.h"
#include "crashreport/memory_statistics.h"
#include "crashreport/monitoring_bridge.h"
#include "crashreport/report_attachments.h"
#include "crashreport/reporter_events.h"
#include "dump_comment/minidump_comment.h"
#include "handoff/command_line_switches.h"
#include "handoff/crash_handshake.h"
#include "log/logging.h"
#include "manifest/install_manifest.h"
#include "minidump_writer/step_times.h"
#include "reporter/deployment_check.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/handoff.h"
#include "upload/crash_upload.h"
#include "upload/pending_uploads.h"
#include "upload/url_for_log.h"
#include "upload/upload_consent.h"

namespace zq {
namespace {

// In the shared-block hand-off the identity comes from the configuration and
// the crash information from the crashed process's memory.
void ReplaceIdentityFromBlock(const CrashHandshakeBlock& block, const CrashReporterConfig& config,
                              CrashContext* context) {
  context->app_id = config.app_id;
  context->app_name = CleanPathComponent(SanitizeUtf8(config.app_name));
  context->app_version = SanitizeUtf8(config.app_version);
  context->device_id = SanitizeUtf8(config.device_id);
  context->user_id = SanitizeUtf8(config.user_id);
  context->crash_info = SanitizeUtf8(ReadProcessBlock(
      block.handshake.process_handle, block.crash_info_address, block.crash_info_length));
}

using Clock = std::chrono::steady_clock;

// Milliseconds from |start| to |end|.
double Milliseconds(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// What the crash steps hand to the closing steps.
struct CrashRun {
  std::string dump_directory;  // chosen for the crash; empty when none could be had
  std::string dump_path;       // the regular dump; empty when none was written
};

// The steps that run while the crashed application waits, ending with its
// release. |block| is set for the shared-block hand-off; |start| is when the
// run began; |context| is filled with the crash. After the release, the
// wait's length goes to the diagnostic log, with the part of it that
// writing the dumps took.
CrashRun RunCrashSteps(const CrashHandshake& handshake, const CrashHandshakeBlock* block,
                       Clock::time_point start, const CrashReporterConfig& config,
                       CrashContext* context) {
  LoadCrashContext(handshake.process_handle, context);
  if (block != nullptr) ReplaceIdentityFromBlock(*block, config, context);
  AddMemoryStatistics(handshake.process_id, context);
  DetermineProcessType(handshake.process_handle, context);
  // The annotations go into the dumps' comment stream only when they will be
  // uploaded; otherwise the dumps carry no user stream.
  std::vector<minidump::MinidumpUserStream> user_streams;
  std::vector<AttachmentRequest> attachments;
  if (!config.crashpad_server_url.empty()) {
    context->annotations = CollectCrashAnnotations(
        handshake.process_handle, static_cast<std::int32_t>(handshake.process_id),
        context->process_type, context->crash_info, config);
    attachments = TakeAttachmentRequests(config, &context->annotations, context->app_name);
    // A traced capture; a minimal dump names its own.
    AnnotationMap traced = context->annotations;
    traced[kCaptureAnnotation] = std::string(DumpCaptureName(DumpCapture::kFull));
    user_streams = CommentUserStream(traced);
  }
  CrashRun run;
  const Clock::time_point regular_start = Clock::now();
  run.dump_directory = GetDumpDirectory(config, DumpApplicationName(context->app_name, config));
  // The crashed process stays stopped from the regular dump to the full one.
  minidump_writer::HeldProcess held;
  minidump_writer::StepTimes step_times;
  const DumpRequest request{handshake.process_id, handshake.thread_id, handshake.process_handle,
                            handshake.exception_pointers, std::move(user_streams),
                            run.dump_directory, context->app_name, context->executable_name,
                            platform::InheritedSnapshotArea(), context->annotations, &held,
                            &step_times};
  DumpCaptureResult capture;
  std::string full_path;  // the crash's full dump, spared when the older ones go
  run.dump_path = WriteMinidump(request, &capture);
  const std::string& dump_path = run.dump_path;
  double dumps_ms = Milliseconds(regular_start, Clock::now());
  // A rewritten crash log is flushed to the disk once the application is
  // released, and its old content freed when the run ends: freeing a large
  // damaged log's blocks takes tens of milliseconds, which would compete
  // with the application's own end.
  static platform::DeferredReplaceWork crash_log_work;
  AppendCrashLogRecord(handshake.process_id, handshake.process_handle, dump_path, context->app_name,
                       &crash_log_work, DumpCaptureName(capture.capture), capture.note);
  if (capture.capture == DumpCapture::kMinimal) {
    PrintMessage("[zq_crash] no full memory dump: the crashed process may not be traced");
  } else if (!dump_path.empty() && config.full_memory_dump) {
    const Clock::time_point full_start = Clock::now();
    full_path = WriteFullMinidump(request, dump_path, FullDumpPruning::kAfter);
    dumps_ms += Milliseconds(full_start, Clock::now());
  } else if (!dump_path.empty()) {
    PrintMessage("[zq_crash] no full memory dump (full_memory_dump is false)");
  }
  held.Release();
  const Clock::time_point release = Clock::now();
  platform::SignalEvent(handshake.event_handle);
  PrintMessage("[zq_crash] application released %.1f ms after the start, %.1f ms of them writing dumps",
               Milliseconds(start, release), dumps_ms);
  PrintMessage("[zq_crash] dump steps (ms): %s", step_times.Text().c_str());
  // Files outlive the process: their tails are copied once it is released.
  CopyAttachments(attachments, dump_path);
  // The older full dumps go now that the application is on its way; they
  // stay when the new one failed, being then the only ones there are.
  if (!full_path.empty()) PruneOlderFullMinidumps(request, full_path);
  if (!platform::FlushDeferredReplace(&crash_log_work)) {
    PrintMessage("[zq_crash] crash log not flushed to the disk");
  }
  // The application is released; the dump goes to the monitoring library.
  if (!dump_path.empty()) ReportCrashToMonitoring(dump_path, &GlobalMonitoringBridge(), *context, config);
  return run;
}

// Uploads the crash's manifest through the monitoring bridge; one message
// says whether it went.
void UploadInstallManifest(const InstallManifest& manifest) {
  if (manifest.written && GlobalMonitoringBridge().UploadFile(manifest.path)) {
    PrintMessage("succeed to upload file %s", manifest.path.c_str());
  } else {
    PrintMessage("fail to upload file %s", manifest.path.c_str());
  }
}

// The steps that run after the hand-off, read or not: |run| is what the
// crash steps left, none when the hand-off could not be read.
void RunClosingSteps(const CrashReporterConfig& config, const CrashContext& context,
                     const std::optional<CrashRun>& run) {
  const std::string dump_path = run ? run->dump_path : std::string();
  // The URL may carry the server's token, which the log never shows.
  const std::string url = UrlForLog(config.crashpad_server_url);
  if (!url.empty() && UploadHeldForConsent(config, DumpApplicationName(context.app_name, config))) {
    // Kept pending until the user consents.
  } else if (!url.empty()) {
    PrintMessage("[zq_crash] upload to crashpad server: %s", url.c_str());
    if (UploadMinidump(config, dump_path)) {
      PrintMessage("[zq_crash] succeed to upload minidump to crashpad server %s", url.c_str());
    } else {
      PrintMessage("[zq_crash] fail to upload minidump to crashpad server %s", url.c_str());
    }
  } else {
    PrintMessage("[zq_crash] not upload to crashpad server");
  }
  SendReporterEvents(config, context);
  const InstallRootChoice install = ChooseInstallationRoot(
      platform::GetEnvironmentValue(kInstallDirVariable), config.install_dir, context.executable_path);
  if (!install.note.empty()) PrintMessage("[zq_crash] %s", install.note.c_str());
  if (!install.root.empty()) {
    const InstallManifest manifest =
        WriteInstallManifest(install.root, dump_path, config.check_md5_ignore_dirs);
    UploadInstallManifest(manifest);
    CheckInstallIntegrity(install.root, manifest.document, config.critical_file_extension,
                          context.executable_name, platform::GetDefaultDumpDirectory(context.app_name),
                          [](const std::string& path) { GlobalMonitoringBridge().UploadFile(path); });
  }
  // Without a crash run the directory is chosen here, and only when the
  // storage is bounded.
  BoundDumpStorage(config, dump_path, [&] {
    return run ? run->dump_directory
               : GetDumpDirectory(config, DumpApplicationName(context.app_name, config));
  });
  GlobalMonitoringBridge().Shutdown();
}

// Reads the shared block named by the switch and runs the crash steps with
// it; reports a block that cannot be mapped (then there is no crash run).
std::optional<CrashRun> RunSharedBlockHandoff(const std::vector<std::string>& arguments,
                                              Clock::time_point start,
                                              const CrashReporterConfig& config,
                                              CrashContext* context) {
  const NativeHandleValue mapping =
      ParseHandleText(GetSwitchValueASCII(arguments, kSharedBlockSwitch));
  std::optional<platform::ScopedMappedView> view;
  if (mapping != 0) view.emplace(mapping, CrashHandshakeBlock::kSize);
  if (!view || !view->valid()) {
    PrintMessage("error: fail to map shared memory");
    return std::nullopt;
  }
  const CrashHandshakeBlock block = ReadHandshakeBlock(
      std::span<const std::uint8_t, CrashHandshakeBlock::kSize>(view->data(), CrashHandshakeBlock::kSize));
  return RunCrashSteps(block.handshake, &block, start, config, context);
}

// The one argument that asks for the deployment check.
constexpr std::string_view kCheckArgument = "--check";

constexpr char kUsage[] =
    "Usage: zq_crash_reporter [/crashpad_upload]\n"
    "       zq_crash_reporter --check\n"
    "The crash reporter of the application: the application starts it when one\n"
    "of its processes has crashed, handing the crash over as the first argument\n"
    "(/crash:...) or in a shared block (--zq-crash-reporter=HANDLE). It writes a\n"
    "regular and a full-memory dump, releases the application, then uploads the\n"
    "dump and checks the installation, as its configuration file says.\n"
    "\n"
    "  /crashpad_upload   (the first argument typed) uploads every pending dump\n"
    "  --check            (alone) checks this installation as a crash would meet it:\n"
    "                     configuration, dump folder, crash log folder, servers;\n"
    "                     exit code 0 when a crash would be captured and kept\n"
    "  --help, -h         this text\n"
    "  --version          the program's version\n"
    "\n"
    "Configuration: zq_crash_reporter_config.dat beside this program, then the\n"
    "same file in <roaming application data>/<app_name>/ (Linux: $XDG_CONFIG_HOME,\n"
    "else ~/.config), whose settings override it. Dumps: crash_dump_dir when it is a\n"
    "folder of the user's that no one else may write to, else a private default\n"
    "(Linux: $XDG_CACHE_HOME/<app_name>/crash_dumps/, else\n"
    "~/.cache/<app_name>/crash_dumps/; Windows: %TEMP%\\<app_name>\\).\n"
    "\n"
    "Apart from --check the exit code is always 0; what happened goes to the\n"
    "diagnostic log (Linux: the system log, or standard output with\n"
    "ZQ_CRASH_REPORTER_DEBUG=stdout; errors also to standard error).\n";

// True, after printing the usage or the version, when |arguments| ask for
// nothing but one of them.
bool AnswerInformationRequest(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return false;
  if (arguments[1] == "--help" || arguments[1] == "-h") {
    std::fputs(kUsage, stdout);
  } else if (arguments[1] == "--version") {
    std::printf("zq_crash_reporter %s\n", ZQ_VERSION);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

// Prints one line of the deployment check on standard output.
void PrintCheckLine(const CheckLine& line) {
  std::printf("%s\n", FormatCheckLine(line).c_str());
  std::fflush(stdout);
}

}  // namespace

int ReporterMain(const std::vector<std::string>& arguments) {
  const Clock::time_point start = Clock::now();
  if (AnswerInformationRequest(arguments)) return 0;
  // The configuration is the entry's: the deployment check reads it too.
  CrashReporterConfig& config = GlobalCrashReporterConfig();
  {
    ConfigStore store;
    store.GetCrashReporterConfig(&config);
  }
  if (arguments.size() == 2 && arguments[1] == kCheckArgument) {
    return RunDeploymentCheck(ConfigLocations::ForThisProcess(), &PrintCheckLine);
  }
  if (arguments.size() >= 2 && std::string_view(arguments[1]).starts_with(kPendingUploadArgument)) {
    // The sweep looks where the crash runs of this application write.
    const std::string directory =
        GetDumpDirectory(config, DumpApplicationName(ReadApplicationName(), config));
    if (SweepAllowedByConsent(config, DumpApplicationName(ReadApplicationName(), config), directory)) {
      UploadPendingMinidumps(config, directory);
    }
    BoundDumpStorage(config, {}, [&] { return directory; });
    return 0;
  }
  CrashContext context;
  std::optional<CrashRun> run;
  const std::string_view argument0 = arguments.empty() ? std::string_view() : arguments[0];
  if (argument0.starts_with(kArgumentHandoffPrefix)) {
    if (const auto handshake = ParseArgumentHandoff(argument0)) {
      run = RunCrashSteps(*handshake, nullptr, start, config, &context);
    }
  } else {
    run = RunSharedBlockHandoff(arguments, start, config, &context);
  }
  RunClosingSteps(config, context, run);
  return 0;
}

}  // namespace zq
