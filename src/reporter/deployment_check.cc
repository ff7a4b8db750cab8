/*
 * Rehearses what a crash would need and prints one verdict line per finding: configuration, dump
 * directory, tracing rights, servers and installed files. DeploymentCheck::Run calls the checks in
 * a fixed order, because the application name found early decides the folders examined later. The
 * checks report through Print, which remembers the first failure; that alone decides the exit
 * code, so warnings and notes still give 0. The run is not purely passive: it may create the dump
 * directory, writes and deletes a probe file, loads the monitoring library and opens TCP
 * connections. FormatCheckLine and ParseServerAddress are helpers that keep no state.
 */
#include "reporter/deployment_check.h"

#include <cstdio>
#include <vector>

#include "base/path_component.h"
#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "crashreport/crash_log.h"
#include "crashreport/crash_report.h"
#include "crashreport/dump_storage.h"
#include "crashreport/monitoring_library.h"
#include "manifest/install_manifest.h"
#include "platform/directories.h"
#include "platform/directory_usage.h"
#include "platform/file_io.h"
#include "platform/path_names.h"
#include "platform/private_directory.h"
#include "platform/secure_random.h"
#include "platform/tcp_probe.h"
#include "platform/trace_probe.h"
#include "upload/upload_consent.h"

namespace zq {
namespace {

// "12 bytes", "340.0 KiB", "1.2 GiB".
std::string FormatBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Below 1024 the exact count is printed. Above, 1536 gives "1.5 KiB", and 1048576 is divided
  // twice and gives "1.0 MiB".
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The second condition stops at the last unit, so 5 PiB prints as "5120.0 TiB" rather than
  // reading past kUnits.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// Collects the lines and the first failure.
class DeploymentCheck final {
 public:
  DeploymentCheck(const ConfigLocations& locations, const CheckPrinter& print, int probe_timeout_ms)
      : locations_(locations), print_(print), probe_timeout_ms_(probe_timeout_ms) {}

  // CheckApplicationName must run before the dump directory, crash log and consent checks, which
  // all use app_name_. The directory found is passed on to CheckCapture, since without one even
  // full tracing rights capture nothing. Returns 0 when no check printed a failure, otherwise 1.
  int Run() {
    CheckConfigurationCopies();
    CheckApplicationName();
    const std::string directory = CheckDumpDirectory();
    if (!directory.empty()) CheckStoredDumps(directory);
    CheckCrashLogFolder();
    CheckUploadConsent();
    CheckCapture(directory);
    CheckMonitoringLibrary();
    const CrashReporterConfig& config = GlobalCrashReporterConfig();
    // Port 0 means there is no default: the URL must bring a scheme with a known port or a port of
    // its own.
    CheckServer("crash server", config.crashpad_server_url, 0,
                "crashpad_server_url: dumps are not uploaded",
                "dumps stay pending until /crashpad_upload reaches it");
    CheckServer("analytics host", config.wex_host.empty() ? "" : "https://" + config.wex_host, 443,
                "wex_host: no crash events are sent", "crash events are lost");
    CheckServer("monitoring service", config.host, 80,
                "host: the monitoring library keeps its spool only",
                "the monitoring library's uploads fail");
    CheckInstallationManifest();
    // An empty dump directory always comes with a failure line, so |directory| names a real folder
    // in the success text.
    if (failure_.empty()) {
      Print(CheckVerdict::kOk, "result", "a crash would be captured and kept in " + directory);
      return 0;
    }
    Print(CheckVerdict::kFailure, "result", failure_);
    return 1;
  }

 private:
  void Print(CheckVerdict verdict, std::string subject, std::string text) {
    // Copied before the moves below empty both strings. Later failures are printed but do not
    // replace the first, which the result line repeats.
    if (verdict == CheckVerdict::kFailure && failure_.empty()) failure_ = subject + ": " + text;
    print_(CheckLine{verdict, std::move(subject), std::move(text)});
  }

  // Whether this reporter may trace a crashed process of its user here,
  // and what a crash would therefore give.
  void CheckCapture(const std::string& directory) {
    const platform::TraceProbe probe = platform::ProbeTracing();
    std::string found = probe.attempt;
    // A negative scope leaves the Yama part out of the line, and likewise a seccomp mode of 0 or
    // less adds nothing.
    if (probe.yama_scope >= 0) {
      found += "; Yama ptrace_scope " + std::to_string(probe.yama_scope) + " (" + YamaMeaning(probe.yama_scope) + ")";
    }
    if (probe.seccomp_mode > 0) {
      found += "; this process runs under seccomp (mode " + std::to_string(probe.seccomp_mode) + ")";
    }
    for (const std::string& hint : probe.environment_hints) found += "; " + hint;
    // Only a warning, because a crash without tracing rights still gives the minimal dump
    // described below.
    Print(probe.can_trace ? CheckVerdict::kOk : CheckVerdict::kWarning, "tracing", found);
    if (directory.empty()) {
      // CheckDumpDirectory has already recorded its own failure in this case, so the result line
      // names the directory problem and not this consequence.
      Print(CheckVerdict::kFailure, "crash capture", "nothing: no dump directory");
    } else if (probe.can_trace) {
      Print(CheckVerdict::kOk, "crash capture",
            "full: every thread in the regular dump, and the full memory dump when full_memory_dump is on");
    } else {
      Print(CheckVerdict::kWarning, "crash capture",
            "minimal dump: the crashed thread alone (its registers and the top of its stack, from the "
            "client's crash snapshot), the modules and the exception; no other threads, no full memory "
            "dump. Allow the reporter to trace (docs/integration.md, \"Where tracing is restricted\")");
    }
  }

  // What a Yama ptrace_scope allows.
  static std::string YamaMeaning(int scope) {
    switch (scope) {
      case 0:
        return "classic: any process of the same user";
      case 1:
        return "restricted: the client names the reporter as the crashed process's tracer";
      case 2:
        return "admin-only: tracing needs CAP_SYS_PTRACE";
      case 3:
        return "no attach: no process may trace";
      default:
        return "unknown mode";
    }
  }

  // One copy of the configuration file, read on its own; returns its
  // document (empty when absent or unusable).
  nlohmann::json CheckCopy(const char* subject, const std::string& path) {
    // Starts as an empty object, so an absent file still gives GetConfiguredAppName something to
    // look into.
    nlohmann::json document = nlohmann::json::object();
    if (!platform::PathExists(path)) {
      Print(CheckVerdict::kNote, subject, path + " not present");
      return document;
    }
    const ConfigLoadResult result = ReadConfigFile(path, &document);
    // A file that is present but unusable is a failure, while an absent one is only a note: either
    // copy may be missing.
    if (result != kOk) {
      Print(CheckVerdict::kFailure, subject,
            path + " cannot be used: " + DescribeConfigLoadResult(result) +
                "; a crash runs without its settings");
      // A fresh object, so nothing ReadConfigFile may have left in |document| supplies an
      // application name.
      return nlohmann::json::object();
    }
    ++copies_loaded_;
    Print(CheckVerdict::kOk, subject, path + " loaded");
    // Problems inside a readable file are warnings; the copy still counts as loaded.
    for (const ConfigProblem& problem : CheckCrashReporterDocument(document)) {
      Print(CheckVerdict::kWarning, subject, problem.path + ": " + problem.text);
    }
    return document;
  }

  // Both copies in the order a crash run reads them.
  void CheckConfigurationCopies() {
    std::string path;
    std::string app_name;
    if (GetExeDirConfigPath(kConfigFileName, &path, locations_)) {
      // The name found in this copy selects the roaming folder of the second one. When the
      // reporter's path is unknown or the copy has no name, app_name stays empty and
      // GetUserDataPath is asked with that.
      app_name = GetConfiguredAppName(CheckCopy("configuration beside the reporter", path));
    } else {
      Print(CheckVerdict::kWarning, "configuration beside the reporter",
            "the reporter's own path is unknown");
    }
    std::string folder;
    if (GetUserDataPath(app_name, &folder, locations_)) {
      CheckCopy("configuration in the roaming folder",
                platform::AppendPathComponent(folder, kConfigFileName));
    } else {
      Print(CheckVerdict::kNote, "configuration in the roaming folder",
            "no roaming application-data folder");
    }
    // Reached with 0 both when the copies are absent and when they are unusable; in the second
    // case CheckCopy has already printed a failure as well.
    if (copies_loaded_ == 0) {
      Print(CheckVerdict::kWarning, "configuration",
            "none loaded: a crash runs with the defaults (no application name, no upload)");
    }
  }

  // The name the dump directory and the crash log go by, taken as the
  // pending sweep takes it.
  void CheckApplicationName() {
    const std::string crash_app_name = ReadApplicationName();
    // The name read by ReadApplicationName and the configuration both go in; the text below
    // credits the configuration's app_name only when the former is empty.
    app_name_ = DumpApplicationName(crash_app_name, GlobalCrashReporterConfig());
    if (app_name_.empty()) {
      Print(CheckVerdict::kWarning, "application name",
            "none (neither app_name nor crash_report_app_name): dumps and the crash log go to "
            "folders shared by every such application");
      return;
    }
    Print(CheckVerdict::kOk, "application name",
          app_name_ + (crash_app_name.empty() ? " (app_name of the configuration)"
                                              : " (crash_report_app_name)"));
  }

  // The directory a crash would write to; empty when none.
  std::string CheckDumpDirectory() {
    const std::string& configured = GlobalCrashReporterConfig().crash_dump_dir;
    std::string note;
    const std::string fallback = platform::GetDefaultDumpDirectory(app_name_, &note);
    if (!note.empty()) Print(CheckVerdict::kWarning, "dump directory", note);
    // Existence is sampled before GetDumpDirectory, which may create the folder; afterwards
    // "exists" and "created now" could no longer be told apart.
    const bool configured_existed = !configured.empty() && platform::PathExists(configured);
    const bool fallback_existed = !fallback.empty() && platform::PathExists(fallback);
    const std::string directory = GetDumpDirectory(GlobalCrashReporterConfig(), app_name_);
    if (!configured.empty() && directory != configured) {
      std::string reason;
      // Called for the reason text alone; the choice of directory is already made.
      platform::EnsurePrivateDirectory(configured, &reason);
      Print(CheckVerdict::kFailure, "dump directory",
            "crash_dump_dir " + configured + " " + reason +
                (directory.empty() ? "" : "; dumps would go to " + directory));
    }
    if (directory.empty()) {
      // This text stands only when there is no fallback path; otherwise EnsurePrivateDirectory is
      // given the string to explain its refusal.
      std::string reason = "the system names no default folder";
      if (!fallback.empty()) platform::EnsurePrivateDirectory(fallback, &reason);
      Print(CheckVerdict::kFailure, "dump directory",
            "no private folder (" + fallback + " " + reason + "): no dump would be written");
      return {};
    }
    // With no configured folder, a non-empty |directory| cannot equal |configured|, so the
    // fallback's state is taken.
    const bool existed = directory == configured ? configured_existed : fallback_existed;
    // Opens a parenthesis that each way out below has to close. A full pass reads like "/d
    // (exists, private, writable, free space unknown)".
    std::string facts = directory + (existed ? " (exists" : " (created now, as a crash would");
    facts += ", private";
    std::string why;
    if (!IsWritable(directory, &why)) {
      Print(CheckVerdict::kFailure, "dump directory", facts + "): not writable: " + why);
      return directory;
    }
    facts += ", writable";
    // No value means the free space could not be found out; that is shown in the line but is not a
    // failure.
    const std::optional<std::uint64_t> free_bytes = platform::AvailableDiskBytes(directory);
    if (free_bytes && *free_bytes < kMinimumFreeDumpBytes) {
      Print(CheckVerdict::kFailure, "dump directory",
            facts + "): only " + FormatBytes(*free_bytes) + " free, a dump would not fit");
      return directory;
    }
    facts += free_bytes ? ", " + FormatBytes(*free_bytes) + " free)" : ", free space unknown)";
    Print(CheckVerdict::kOk, "dump directory", facts);
    return directory;
  }

  // Creates and removes a file of a random name in |directory|.
  static bool IsWritable(const std::string& directory, std::string* why) {
    // Eight random bytes give 16 hexadecimal digits, so two checks running at once practically
    // never pick the same name. Byte 0xa7 becomes "a7": the high half first, then the low half.
    unsigned char random[8] = {};
    platform::FillSecureRandom(random, sizeof random);
    std::string name = ".zq_crash_check_";
    for (const unsigned char byte : random) {
      static constexpr char kHex[] = "0123456789abcdef";
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 15]);
    }
    const std::string path = platform::AppendPathComponent(directory, name);
    bool exists = false;
    platform::ScopedFile file = platform::CreateNewFileForWriting(path, &exists);
    // Returns before the deletion below, so a file that already had this name is left in place.
    if (!file.valid()) {
      *why = exists ? "a file of the probe's name is there" : "a new file cannot be created";
      return false;
    }
    // Closed before it is deleted, as some systems refuse to delete an open file. The deletion is
    // tried whether or not the close succeeded, so a failed probe leaves no file behind if it can
    // be helped.
    const bool closed = file.Close();
    platform::DeleteFilePath(path);
    if (!closed) *why = "a new file cannot be written";
    return closed;
  }

  // Counts dumps and bytes separately for pending and uploaded ones, then judges the storage
  // limits. Nothing here is a failure, because a folder that is unlisted or too full of old dumps
  // does not by itself stop a new one.
  void CheckStoredDumps(const std::string& directory) {
    const CrashReporterConfig& config = GlobalCrashReporterConfig();
    const std::optional<DumpDirectoryContent> content = ReadDumpDirectory(directory);
    if (!content) {
      Print(CheckVerdict::kWarning, "dumps", "the dump directory cannot be listed");
      return;
    }
    std::size_t pending = 0, uploaded = 0;
    std::uint64_t pending_bytes = 0, uploaded_bytes = 0;
    for (const StoredDump& dump : content->dumps) {
      (dump.uploaded ? uploaded : pending) += 1;
      (dump.uploaded ? uploaded_bytes : pending_bytes) += dump.bytes;
    }
    Print(CheckVerdict::kOk, "dumps",
          std::to_string(pending) + " pending (" + FormatBytes(pending_bytes) + "), " +
              std::to_string(uploaded) + " uploaded (" + FormatBytes(uploaded_bytes) + "), " +
              FormatBytes(content->total_bytes) + " in the folder");
    // Said only when something is waiting; CheckServer reports the missing URL in any case.
    if (pending != 0 && config.crashpad_server_url.empty()) {
      Print(CheckVerdict::kNote, "dumps", "no crash server configured: pending dumps stay pending");
    }
    const std::string bounds = "max_dump_dir_mib " + std::to_string(config.max_dump_dir_mib) +
                               ", max_dump_age_days " + std::to_string(config.max_dump_age_days);
    // Only a size bound prevents this warning: with max_dump_dir_mib 0 and max_dump_age_days 30, a
    // folder above the threshold is still reported. Below the threshold either bound gives "ok",
    // and with both at 0 the line is a note.
    if (config.max_dump_dir_mib <= 0 && content->total_bytes > kUnboundedDumpWarningBytes) {
      Print(CheckVerdict::kWarning, "dump storage",
            "the folder holds " + FormatBytes(content->total_bytes) + " and has no size bound (" +
                bounds + "): set max_dump_dir_mib");
    } else {
      Print(config.max_dump_dir_mib > 0 || config.max_dump_age_days > 0 ? CheckVerdict::kOk
                                                                        : CheckVerdict::kNote,
            "dump storage", bounds + " (0: no bound)");
    }
  }

  // Whether uploads wait for the user's consent, and the user's answer.
  void CheckUploadConsent() {
    const CrashReporterConfig& config = GlobalCrashReporterConfig();
    const UploadConsent consent = ReadUploadConsent(config, app_name_);
    const std::string where = UploadConsentPath(app_name_);
    // No answer is worse than a note, since consent affects uploading and not capture. There is no
    // default case, so compilers that warn about unhandled enumerators can point here when
    // UploadConsent grows.
    switch (consent) {
      case UploadConsent::kNotRequired:
        Print(CheckVerdict::kOk, "upload consent", "not required (require_upload_consent is false)");
        break;
      case UploadConsent::kGiven:
        Print(CheckVerdict::kOk, "upload consent", "required and given (" + where + ")");
        break;
      case UploadConsent::kNotAsked:
        Print(CheckVerdict::kNote, "upload consent",
              "required, not given yet: dumps stay pending (" + (where.empty() ? "no roaming folder" : where) + ")");
        break;
      case UploadConsent::kWithdrawn:
        Print(CheckVerdict::kNote, "upload consent",
              "required and withdrawn: nothing is uploaded, the next sweep deletes pending reports (" + where + ")");
        break;
    }
  }

  // The crash log's folder is the application's; the reporter never creates it.
  void CheckCrashLogFolder() {
    const std::optional<std::string> roaming = platform::GetRoamingAppDataDirectory();
    if (!roaming) {
      Print(CheckVerdict::kWarning, "crash log",
            "no roaming application-data folder: the crash log is not written");
      return;
    }
    // Without an application name the log lies directly in the roaming folder, as
    // CheckApplicationName warned.
    const std::string folder =
        app_name_.empty() ? *roaming : platform::AppendPathComponent(*roaming, app_name_);
    const std::string path = platform::AppendPathComponent(folder, kCrashLogFileName);
    // Only looked up, never created: creating the folder here would make the check pass while the
    // log's real precondition was still left to the application.
    if (!platform::PathExists(folder)) {
      Print(CheckVerdict::kWarning, "crash log",
            platform::WithTrailingSeparator(folder) +
                " does not exist: the crash log is not written (the reporter "
                "does not create that folder; the application or its installer must)");
      return;
    }
    Print(CheckVerdict::kOk, "crash log", path);
  }

  // Loaded as a crash would load it; without it crashes are still captured.
  void CheckMonitoringLibrary() {
    std::string error, path;
    // The two strings serve opposite outcomes: |path| is used after a successful load, |error|
    // after a failed one.
    if (LoadMonitoringLibrary(&error, &path) != nullptr) {
      Print(CheckVerdict::kOk, "monitoring library", "loaded from " + path);
    } else {
      Print(CheckVerdict::kWarning, "monitoring library",
            error + ": crashes are captured and uploaded without it");
    }
  }

  // One connection to the server |url| names; without a scheme the URL is
  // a host (the port |default_port|; 0: a scheme is required).
  void CheckServer(const char* subject, const std::string& url, std::uint16_t default_port,
                   const char* unset, const char* consequence) {
    // |unset| says what an empty setting means, |consequence| what an unreachable or malformed one
    // costs. An empty setting is a note because leaving a server out is a valid choice; the other
    // two are warnings, as a crash is captured without any server.
    if (url.empty()) {
      Print(CheckVerdict::kNote, subject, std::string("none configured (") + unset + ")");
      return;
    }
    const std::optional<ServerAddress> address = ParseServerAddress(url, default_port);
    if (!address) {
      Print(CheckVerdict::kWarning, subject,
            "no host and port in the setting: " + std::string(consequence));
      return;
    }
    // ParseServerAddress strips the brackets from an IPv6 address, so they are put back for
    // display: host "::1" with port 443 prints as "[::1]:443", where the port stays distinct.
    const bool bracket = address->host.find(':') != std::string::npos;
    const std::string where =
        (bracket ? "[" + address->host + "]" : address->host) + ":" + std::to_string(address->port);
    std::string reason;
    if (platform::ProbeTcpConnection(address->host, address->port, probe_timeout_ms_, &reason)) {
      Print(CheckVerdict::kOk, subject, where + " reachable");
      return;
    }
    char limit[32];
    // A timeout of 2500 ms prints as "2.5 s".
    std::snprintf(limit, sizeof limit, "%.1f s", probe_timeout_ms_ / 1000.0);
    Print(CheckVerdict::kWarning, subject,
          where + " unreachable within " + limit + " (" + reason + "): " + consequence);
  }

  // The shipped manifest that a crash compares the installation with.
  void CheckInstallationManifest() {
    const char* subject = "installation manifest";
    // Must come before ChooseInstallationRoot, which is given the dereferenced path.
    if (!locations_.executable_path) {
      Print(CheckVerdict::kWarning, subject, "the reporter's own path is unknown");
      return;
    }
    const CrashReporterConfig& config = GlobalCrashReporterConfig();
    const InstallRootChoice install =
        ChooseInstallationRoot(std::nullopt, config.install_dir, *locations_.executable_path);
    // No root was settled on; the note explains why, and there is nothing to compare.
    if (install.root.empty()) {
      Print(CheckVerdict::kNote, subject, install.note);
      return;
    }
    const std::string& root = install.root;
    const std::string path = platform::AppendPathComponent(root, kShippedManifestName);
    if (!platform::PathExists(path)) {
      Print(CheckVerdict::kNote, subject, path + " not present: the installation is not checked");
      return;
    }
    // 16 << 20 is 16777216 bytes, the 16 MiB named in the warning below.
    constexpr platform::ReadLimits kShippedManifestLimits{std::size_t{16} << 20, true};
    const std::optional<std::string> text =
        platform::ReadWholeFile(path, nullptr, kShippedManifestLimits);
    // A file that could not be read and a text that could not be parsed both end as an empty
    // optional, so one warning covers the two.
    const std::optional<nlohmann::json> shipped =
        text ? ParseShippedManifestFiles(*text) : std::nullopt;
    if (!shipped) {
      Print(CheckVerdict::kWarning, subject,
            path +
                " is not a JSON object with an object \"files\" (or over 16 MiB): "
                "the installation check stops at it");
      return;
    }
    // The directories in check_md5_ignore_dirs are handed to the digest list, so the result
    // depends on that setting as well as on the files.
    const nlohmann::json differences =
        FindManifestDifferences(*shipped, BuildFileDigestList(root, config.check_md5_ignore_dirs));
    if (differences.empty()) {
      Print(CheckVerdict::kOk, subject,
            path + ": " + std::to_string(shipped->size()) + " files, all as listed");
      return;
    }
    // Configured extensions replace the defaults rather than add to them; the defaults apply only
    // when the list is empty.
    std::vector<std::string> extensions = config.critical_file_extension;
    if (extensions.empty()) {
      extensions.assign(std::begin(kDefaultCriticalFileExtensions),
                        std::end(kDefaultCriticalFileExtensions));
    }
    // The early return above ensures there is a first entry whose key can be read. With 3
    // differences among 120 listed files the line says "3 of 120 files missing or changed".
    Print(CheckVerdict::kWarning, subject,
          path + ": " + std::to_string(differences.size()) + " of " +
              std::to_string(shipped->size()) + " files missing or changed (" +
              differences.begin().key() + " first)" +
              (TouchesCriticalFile(differences, extensions) ? ", critical ones among them" : "") +
              ": every crash reports them");
  }

  // Held by reference, so the locations and the printer must outlive this object;
  // RunDeploymentCheck uses it within a single expression.
  const ConfigLocations& locations_;
  const CheckPrinter& print_;
  const int probe_timeout_ms_;
  int copies_loaded_ = 0;
  // Empty until CheckApplicationName has run, and afterwards too when no name is configured.
  std::string app_name_;
  std::string failure_;
};

}  // namespace

// The tags are all six characters wide, so subjects line up. Control characters become '?', so a
// path such as "a", newline, "b" prints as "a?b" and cannot break the line in two. The cast
// matters where char is signed: a UTF-8 byte like 0xc3 would be negative, count as below 0x20 and
// be replaced.
std::string FormatCheckLine(const CheckLine& line) {
  const char* tag = "";
  switch (line.verdict) {
    case CheckVerdict::kOk: tag = "ok    "; break;
    case CheckVerdict::kNote: tag = "--    "; break;
    case CheckVerdict::kWarning: tag = "warn  "; break;
    case CheckVerdict::kFailure: tag = "FAIL  "; break;
  }
  std::string text = tag + line.subject + ": " + line.text;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

std::optional<ServerAddress> ParseServerAddress(std::string_view url, std::uint16_t default_port) {
  std::uint16_t port = default_port;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = url.substr(0, scheme);
    port = name == "https" ? 443 : name == "http" ? 80 : 0;
    url.remove_prefix(scheme + 3);
  }
  // Cut before the search for '@', so that an '@' in the path or query is not taken for the end of
  // the user part.
  url = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos)
    url.remove_prefix(at + 1);
  std::string_view host = url;
  std::string_view port_text;
  // Brackets let an IPv6 address contain colons: "[::1]:8443" gives host "::1" and port text
  // "8443". After the closing bracket only a colon or the end may follow. Without brackets "::1"
  // splits at its first colon and is refused, because ":1" is not a number.
  if (url.starts_with('[')) {
    const std::size_t close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = url.substr(1, close - 1);
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port_text = rest.substr(1);
  } else if (const std::size_t colon = url.find(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port_text = url.substr(colon + 1);
  }
  // An empty port text, as in "example.com:", keeps the port from the scheme or the default.
  if (!port_text.empty()) {
    // Five digits at most, checked before the conversion, so std::stoul can neither overflow nor
    // throw.
    if (port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const unsigned long number = std::stoul(std::string(port_text));
    // Five digits can still exceed the range: 70000 becomes 0 and is refused below, as is a
    // literal port 0.
    port = number <= 65535 ? static_cast<std::uint16_t>(number) : 0;
  }
  if (host.empty() || port == 0) return std::nullopt;
  return ServerAddress{std::string(host), port};
}

int RunDeploymentCheck(const ConfigLocations& locations, const CheckPrinter& print,
                       int probe_timeout_ms) {
  return DeploymentCheck(locations, print, probe_timeout_ms).Run();
}

}  // namespace zq
