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
#include "crashreport/reporter_events.h"
#include "dump_comment/minidump_comment.h"
#include "handoff/command_line_switches.h"
#include "handoff/crash_handshake.h"
#include "log/logging.h"
#include "manifest/install_manifest.h"
#include "reporter/deployment_check.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/handoff.h"
#include "upload/crash_upload.h"
#include "upload/pending_uploads.h"

namespace zq {
namespace {

// In the shared-block hand-off the identity comes from the configuration and
// the crash information from the crashed process's memory.
void ReplaceIdentityFromBlock(const CrashHandshakeBlock& block, CrashContext* context) {
  const CrashReporterConfig& config = GlobalCrashReporterConfig();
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

// The steps that run while the crashed application waits, ending with its
// release. |block| is set for the shared-block hand-off; |start| is when the
// run began. After the release, the wait's length goes to the diagnostic
// log, with the part of it that writing the dumps took.
void RunCrashSteps(const CrashHandshake& handshake, const CrashHandshakeBlock* block,
                   Clock::time_point start) {
  CrashContext& context = GlobalCrashContext();
  LoadCrashContext(handshake.process_handle, &context);
  if (block != nullptr) ReplaceIdentityFromBlock(*block, &context);
  AddMemoryStatistics(handshake.process_id, &context);
  DetermineProcessType(handshake.process_handle, &context);
  // The annotations go into the dumps' comment stream only when they will be
  // uploaded; otherwise the dumps carry no user stream.
  const CrashReporterConfig& config = GlobalCrashReporterConfig();
  if (!config.crashpad_server_url.empty()) {
    context.annotations = CollectCrashAnnotations(
        handshake.process_handle, static_cast<std::int32_t>(handshake.process_id),
        context.process_type, context.crash_info, config);
    PrepareCommentStream(context.annotations);
  }
  const std::vector<minidump::MinidumpUserStream>& user_streams = CommentUserStream();
  const Clock::time_point regular_start = Clock::now();
  const std::string dump_path =
      WriteMinidump(handshake.process_id, handshake.thread_id, handshake.process_handle,
                    handshake.exception_pointers, user_streams);
  double dumps_ms = Milliseconds(regular_start, Clock::now());
  // A rewritten crash log is flushed to the disk once the application is
  // released, and its old content freed when the run ends: freeing a large
  // damaged log's blocks takes tens of milliseconds, which would compete
  // with the application's own end.
  static platform::DeferredReplaceWork crash_log_work;
  AppendCrashLogRecord(handshake.process_id, handshake.process_handle, dump_path, &crash_log_work);
  if (!dump_path.empty() && config.full_memory_dump) {
    const Clock::time_point full_start = Clock::now();
    WriteFullMinidump(handshake.process_id, handshake.thread_id, handshake.process_handle,
                      handshake.exception_pointers, dump_path, user_streams);
    dumps_ms += Milliseconds(full_start, Clock::now());
  } else if (!dump_path.empty()) {
    PrintMessage("[zq_crash] no full memory dump (full_memory_dump is false)");
  }
  const Clock::time_point release = Clock::now();
  platform::SignalEvent(handshake.event_handle);
  PrintMessage("[zq_crash] application released %.1f ms after the start, %.1f ms of them writing dumps",
               Milliseconds(start, release), dumps_ms);
  if (!platform::FlushDeferredReplace(&crash_log_work)) {
    PrintMessage("[zq_crash] crash log not flushed to the disk");
  }
  // The application is released; the dump goes to the monitoring library,
  // which also makes it the run's dump path.
  if (!dump_path.empty()) ReportCrashToMonitoring(dump_path);
}

// The steps that run after the hand-off, read or not.
void RunClosingSteps() {
  const CrashReporterConfig& config = GlobalCrashReporterConfig();
  const CrashContext& context = GlobalCrashContext();
  const std::string& url = config.crashpad_server_url;
  if (!url.empty()) {
    PrintMessage("[zq_crash] upload to crashpad server: %s", url.c_str());
    if (UploadMinidump(config, context.dump_path)) {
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
    const nlohmann::json manifest =
        WriteInstallManifest(install.root, context.dump_path, config.check_md5_ignore_dirs);
    CheckInstallIntegrity(install.root, manifest, config.critical_file_extension, context.executable_name,
                          platform::GetDefaultDumpDirectory(context.app_name));
  }
  BoundDumpStorage(config, context.dump_path);
  GlobalMonitoringBridge().Shutdown();
}

// Reads the shared block named by the switch and runs the crash steps with
// it; reports a block that cannot be mapped.
void RunSharedBlockHandoff(const std::vector<std::string>& arguments, Clock::time_point start) {
  const NativeHandleValue mapping =
      ParseHandleText(GetSwitchValueASCII(arguments, kSharedBlockSwitch));
  std::optional<platform::ScopedMappedView> view;
  if (mapping != 0) view.emplace(mapping, CrashHandshakeBlock::kSize);
  if (!view || !view->valid()) {
    PrintMessage("error: fail to map shared memory");
    return;
  }
  const CrashHandshakeBlock block = ReadHandshakeBlock(
      std::span<const std::uint8_t, CrashHandshakeBlock::kSize>(view->data(), CrashHandshakeBlock::kSize));
  RunCrashSteps(block.handshake, &block, start);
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
  {
    ConfigStore store;
    store.GetCrashReporterConfig(&GlobalCrashReporterConfig());
  }
  if (arguments.size() == 2 && arguments[1] == kCheckArgument) {
    return RunDeploymentCheck(ConfigLocations::ForThisProcess(), &PrintCheckLine);
  }
  if (arguments.size() >= 2 && std::string_view(arguments[1]).starts_with(kPendingUploadArgument)) {
    // The sweep looks where the crash runs of this application write.
    GlobalCrashContext().app_name = ReadApplicationName();
    UploadPendingMinidumps(GlobalCrashReporterConfig(), GetDumpDirectory());
    BoundDumpStorage(GlobalCrashReporterConfig(), {});
    return 0;
  }
  const std::string_view argument0 = arguments.empty() ? std::string_view() : arguments[0];
  if (argument0.starts_with(kArgumentHandoffPrefix)) {
    if (const auto handshake = ParseArgumentHandoff(argument0)) RunCrashSteps(*handshake, nullptr, start);
  } else {
    RunSharedBlockHandoff(arguments, start);
  }
  RunClosingSteps();
  return 0;
}

}  // namespace zq
