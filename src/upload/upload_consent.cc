/*
 * Reads the user's consent from a small file and decides from it whether dumps may be uploaded.
 * Both gates, one for a fresh crash and one for a sweep, read the file anew at each call, so a
 * changed answer counts from the next call on. Their results have opposite senses: true from
 * UploadHeldForConsent stops the upload, true from SweepAllowedByConsent lets it go on. Only the
 * sweep deletes anything.
 */
#include "upload/upload_consent.h"

#include "dump_comment/attachment_folder.h"
#include "dump_comment/minidump_comment.h"
#include "log/logging.h"
#include "platform/directories.h"
#include "platform/file_io.h"
#include "platform/path_names.h"
#include "upload/pending_uploads.h"

namespace zq {

std::string UploadConsentPath(std::string_view app_name) {
  const std::optional<std::string> roaming = platform::GetRoamingAppDataDirectory();
  // An empty application name gives an empty path too, which ReadUploadConsent takes as not asked.
  if (!roaming || app_name.empty()) return {};
  return platform::AppendPathComponent(platform::AppendPathComponent(*roaming, app_name), kUploadConsentFileName);
}

UploadConsent ReadUploadConsent(const CrashReporterConfig& config, std::string_view app_name) {
  if (!config.require_upload_consent) return UploadConsent::kNotRequired;
  const std::string path = UploadConsentPath(app_name);
  if (path.empty() || !platform::PathExists(path)) return UploadConsent::kNotAsked;
  platform::ReadLimits limits;
  limits.max_bytes = 16;
  limits.follow_symlink = false;
  std::string error;
  const std::optional<std::string> text = platform::ReadWholeFile(path, &error, limits);
  // The match is exact, with at most one line feed: "1\r\n" or " 1" falls through to the message
  // and counts as not asked, so a damaged file never permits an upload and never deletes a dump.
  if (text && (*text == "1" || *text == "1\n")) return UploadConsent::kGiven;
  if (text && (*text == "0" || *text == "0\n")) return UploadConsent::kWithdrawn;
  PrintMessage("[zq_crash] upload consent unreadable, taken as not given: %s %s", path.c_str(), error.c_str());
  return UploadConsent::kNotAsked;
}

const char* UploadConsentText(UploadConsent consent) {
  switch (consent) {
    case UploadConsent::kNotRequired: return "not required";
    case UploadConsent::kGiven: return "given";
    case UploadConsent::kNotAsked: return "not given yet";
    case UploadConsent::kWithdrawn: return "withdrawn";
  }
  return "unknown";
}

int DeletePendingReports(const std::string& dump_directory) {
  const auto names = platform::ListRegularFiles(dump_directory);
  if (!names) return 0;
  const std::string prefix = platform::WithTrailingSeparator(dump_directory);
  int deleted = 0;
  for (const std::string& name : *names) {
    // Full dumps are not reports of their own: app_1_full.dmp is passed over here, while app_1.dmp
    // is considered.
    if (!HasDumpExtension(name) || name.find("_full.dmp") != std::string::npos) continue;
    const std::string path = prefix + name;
    const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(path));
    // Only a valid comment that says uploaded spares the dump; one whose comment is not valid
    // counts as pending and is deleted.
    if (comment.valid && comment.uploaded) continue;
    // The dump first: when it stays, so do the files that go with it.
    if (!platform::DeleteFilePath(path)) continue;
    // Failures from here on are not checked: the report counts as deleted once its dump is gone.
    for (const std::string& companion : DumpCompanionFiles(path)) platform::DeleteFilePath(companion);
    platform::DeleteFolderOfFiles(AttachmentFolder(path));
    PrintMessage("[zq_crash] upload consent withdrawn, pending report deleted: %s", path.c_str());
    ++deleted;
  }
  return deleted;
}

bool UploadHeldForConsent(const CrashReporterConfig& config, std::string_view app_name) {
  const UploadConsent consent = ReadUploadConsent(config, app_name);
  if (UploadAllowed(consent)) return false;
  PrintMessage("[zq_crash] upload consent %s: the dump stays pending, nothing is uploaded", UploadConsentText(consent));
  return true;
}

bool SweepAllowedByConsent(const CrashReporterConfig& config, std::string_view app_name,
                           const std::string& dump_directory) {
  const UploadConsent consent = ReadUploadConsent(config, app_name);
  if (UploadAllowed(consent)) return true;
  // Deletion needs an explicit withdrawal. A user who has not answered keeps the dumps, which can
  // still go up after a later yes.
  if (consent == UploadConsent::kWithdrawn) {
    const int deleted = DeletePendingReports(dump_directory);
    PrintMessage("[zq_crash] upload consent withdrawn: %d pending report(s) deleted, nothing is uploaded", deleted);
  } else {
    PrintMessage("[zq_crash] upload consent %s: pending dumps stay pending", UploadConsentText(consent));
  }
  return false;
}

}  // namespace zq
