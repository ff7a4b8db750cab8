// The installation manifest (every installed file with its MD5 digest) and
// its comparison with the manifest that the installation ships.
#ifndef ZQ_MANIFEST_INSTALL_MANIFEST_H_
#define ZQ_MANIFEST_INSTALL_MANIFEST_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zq {

// At most this many files are digested and listed per run.
inline constexpr std::size_t kMaxDigestedFiles = 5000;

// Extensions that make a difference critical when none are configured.
inline constexpr const char* kDefaultCriticalFileExtensions[] = {
    "exe", "dll", "dat", "js", "pak", "json", "node", "bin", "asar"};

// The manifest that the installation ships in its root, the checking marker
// and the suffixes of the two report files.
inline constexpr const char* kShippedManifestName = "md5.json";
inline constexpr const char* kCheckingMarkerName = "checking_file.flag";
inline constexpr const char* kCheckingMarkerContent = "checking file.";
inline constexpr const char* kMissingReportSuffix = ".missing";
inline constexpr const char* kCriticalReportSuffix = ".flag";

// The installation root of |executable_path|: everything before its last
// separator, keeping the separator when it is the root ("/", "C:\"); "."
// when the path is empty or has no directory part.
std::string InstallationRoot(const std::string& executable_path);

// The environment variable through which the crash client hands the
// installation root that the application stated to the reporter.
inline constexpr const char* kInstallDirVariable = "crash_report_install_dir";
// Longest stated root taken, in bytes of UTF-8 (the client hands over at
// most 4095 characters).
inline constexpr std::size_t kMaxInstallDirBytes = 16384;

// True when |folder| is one of the system's shared folders, or a folder above
// them, whose files are no application's own: "/", /bin, /sbin, /lib, /lib64,
// /usr and its bin, sbin, lib, lib64, libexec, games, local, local/bin,
// local/sbin, /opt, /snap/bin, /tmp, /var/tmp; a drive root and
// X:\Windows with everything below it, X:\Program Files,
// X:\Program Files (x86), X:\ProgramData, X:\Users. Either separator;
// repeated and trailing separators do not count; letter case counts except
// on the Windows forms.
bool IsSystemFolder(std::string_view folder);

// The installation root of a crash and what was passed over on the way.
struct InstallRootChoice {
  std::string root;  // empty: no manifest is made, nor an integrity check
  std::string note;  // one message for the diagnostic log; empty when none
};

// The root of the installation that crashed: the folder that the
// application stated, through the client (|client_dir|, the value of
// kInstallDirVariable) or else the configuration (|configured|, the
// "install_dir" setting), else the folder of |executable_path|
// (InstallationRoot). A stated folder that is empty is not stated; one that
// is not an absolute path, or longer than kMaxInstallDirBytes, is passed over
// with a note. A root that is only the executable's folder and a system
// folder (IsSystemFolder, e.g. /usr/bin of a host such as Node.js) gives
// none, with a note that says so.
InstallRootChoice ChooseInstallationRoot(const std::optional<std::string>& client_dir,
                                         const std::string& configured,
                                         const std::string& executable_path);

// The MD5 of the file at |path| (UTF-8) as 32 lower-case hexadecimal digits,
// or empty when the file cannot be opened or read, or is not a regular file.
std::string ComputeFileMd5(const std::string& path);

// The file list of the installation at |root|: a JSON object mapping each
// file's path relative to |root| (the platform's separator) to its digest,
// for at most kMaxDigestedFiles files in enumeration order. Files below
// root + separator + an entry of |ignore_dirs| are left out and do not count
// (an empty entry stands for the root itself). Components are compared
// exactly, except a drive letter, which is compared without regard to case.
nlohmann::json BuildFileDigestList(const std::string& root,
                                   const std::vector<std::string>& ignore_dirs);

// The manifest of one crash, written beside its dump.
struct InstallManifest {
  nlohmann::json document;  // {"files": file list, "root": root}
  std::string path;         // the dump's path + ".json"
  bool written = false;     // false: no dump, or the file could not be written
};

// Builds the manifest document {"files": file list, "root": |root|} and
// writes it compactly to |dump_path| + ".json" (replaced whole, never
// half-written). When |dump_path| is empty (no dump was written in this run)
// no file is written, and the path is ".json". Returns the document for
// CheckInstallIntegrity and the path for the caller to upload.
InstallManifest WriteInstallManifest(const std::string& root, const std::string& dump_path,
                                     const std::vector<std::string>& ignore_dirs);

// Uploads a report file at |path| (UTF-8), the caller's way to the
// monitoring library.
using ReportUpload = std::function<void(const std::string& path)>;

// The "files" member of a shipped manifest's text: nullopt when the text is
// not a JSON object (the configuration's lenient reading) with an object
// "files".
std::optional<nlohmann::json> ParseShippedManifestFiles(std::string_view text);

// Every key of |shipped| whose file vanished from |current| (mapped to "")
// or whose digest differs in any byte (mapped to current's digest). A
// shipped value that is not a string never equals a digest; a current value
// that is not a string counts as a vanished file.
nlohmann::json FindManifestDifferences(const nlohmann::json& shipped, const nlohmann::json& current);

// True when some key of |differences|, taken in ASCII lower case, contains
// one of |extensions| anywhere.
bool TouchesCriticalFile(const nlohmann::json& differences,
                         const std::vector<std::string>& extensions);

// Compares the digests of root's "md5.json" with the "files" of |manifest|
// and records the differences in |marker_dir| (ending with a separator; the
// application's default dump directory):
// "<executable_name>.missing" for every difference (handed to |upload| once
// written, when |upload| is set), and "<executable_name>.flag" as well when
// a changed key contains one of |critical_extensions|
// (kDefaultCriticalFileExtensions when empty). Holds the checking marker
// there while it compares. Does nothing when root has no "md5.json"; a
// shipped manifest that cannot be read or parsed, or has no object "files",
// ends the comparison silently.
void CheckInstallIntegrity(const std::string& root, const nlohmann::json& manifest,
                           const std::vector<std::string>& critical_extensions,
                           const std::string& executable_name, const std::string& marker_dir,
                           const ReportUpload& upload);

// Replaces the file at |path| (UTF-8) with the compact JSON text of
// |object| (written beside and renamed over, never half-written; the earlier
// file stays when the write fails). True when written; writes "fail to
// write buffer %s" or "fail to write file %s" on failure.
bool WriteReportFile(const nlohmann::json& object, const std::string& path);

}  // namespace zq

#endif  // ZQ_MANIFEST_INSTALL_MANIFEST_H_
