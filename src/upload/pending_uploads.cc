/*
 * Picks the dumps to upload by file name alone and hands them on one after another. The sweep
 * checks the server URL, then the directory, then the listing, and ends with a message at the
 * first that fails. Selection is finished before the first upload starts, so the list is fixed by
 * then.
 */
#include "upload/pending_uploads.h"

#include <optional>
#include <vector>

#include "log/logging.h"
#include "platform/file_io.h"
#include "platform/path_names.h"
#include "upload/crash_upload.h"
#include "upload/url_for_log.h"

namespace zq {

bool HasDumpExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot);
  // The four characters include the dot. Equal length also keeps the index into kExtension in
  // range below.
  if (extension.size() != 4) return false;
  constexpr std::string_view kExtension = ".dmp";
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    // Lowers ASCII letters only, independent of the locale.
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kExtension[i]) return false;
  }
  return true;
}

void UploadPendingMinidumps(const CrashReporterConfig& config, const std::string& dump_directory) {
  if (config.crashpad_server_url.empty()) {
    PrintMessage("[zq_crash] crashpad_server_url is empty, skip upload");
    return;
  }
  PrintMessage("[zq_crash] upload all minidump to crashpad server, %s -> %s",
               dump_directory.c_str(), UrlForLog(config.crashpad_server_url).c_str());
  if (!platform::PathExists(dump_directory)) {
    PrintMessage("[zq_crash] minidump dir not exists");
    return;
  }
  const std::optional<std::vector<std::string>> names = platform::ListRegularFiles(dump_directory);
  // No list means that listing failed; an empty list is a normal result and passes through
  // silently.
  if (!names) {
    PrintMessage("[zq_crash] fail to list minidump dir: %s", dump_directory.c_str());
    return;
  }
  const std::string prefix = platform::WithTrailingSeparator(dump_directory);
  std::vector<std::string> candidates;
  for (const std::string& name : *names) {
    if (!HasDumpExtension(name)) continue;
    const std::string path = prefix + name;
    // Case-sensitive and matched anywhere in the name: "a_full.dmp.dmp" is skipped, "a_FULL.DMP"
    // is uploaded.
    if (name.find("_full.dmp") != std::string::npos) {
      PrintMessage("[zq_crash] skip full minidump: %s", path.c_str());
      continue;
    }
    PrintMessage("[zq_crash] minidump: %s", path.c_str());
    candidates.push_back(path);
  }
  // Runs after the loop above, so all selection messages come before those of the first upload.
  for (const std::string& path : candidates) UploadMinidump(config, path);
}

}  // namespace zq
