/*
 * Decides which files go with a crash report and copies their ends into a folder that belongs to
 * the dump. TakeAttachmentRequests merges three sources through one set of checks, and
 * CopyAttachments then works through its list in order under a shared byte budget. The order
 * therefore matters twice: earlier entries take the limited places first, and then the limited
 * bytes. A rejected or failed entry costs a message, not the rest of the list.
 */
#include "crashreport/report_attachments.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "base/utf8.h"
#include "crashreport/crash_log.h"
#include "log/logging.h"
#include "platform/path_names.h"
#include "platform/private_directory.h"
#include "protocol/attachment_list.h"

namespace zq {
namespace {

// |text| as a byte count capped at kDefaultAttachmentBytes; the default for
// an empty text, nullopt for anything else that is not a number.
std::optional<std::uint64_t> ByteCount(std::string_view text) {
  if (text.empty()) return kDefaultAttachmentBytes;
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (error == std::errc::result_out_of_range) return kDefaultAttachmentBytes;
  // The end check rejects trailing text: "12x" parses as 12 but stops at the "x". A minus sign is
  // refused too, since the target is unsigned.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Zero means the default, not an empty copy.
  return std::min(bytes == 0 ? kDefaultAttachmentBytes : bytes, kDefaultAttachmentBytes);
}

// A file name for |source| in the folder: its base name with anything but
// letters, digits, '.', '-' and '_' replaced, after the request's number.
std::string StoredName(std::size_t index, const std::string& source) {
  std::string name(platform::BaseName(source));
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    if (!plain) c = '_';
  }
  if (name.size() > 100) name.resize(100);
  // The number keeps equal base names from different folders apart: "/var/my log.txt" at index 0
  // becomes "1_my_log.txt". A path that leaves no usable name, at index 2, becomes "3_file".
  return std::to_string(index + 1) + "_" + (name.empty() || name == "." || name == ".." ? "file" : name);
}

}  // namespace

std::vector<AttachmentRequest> TakeAttachmentRequests(const CrashReporterConfig& config, AnnotationMap* annotations,
                                                      std::string_view app_name) {
  std::vector<AttachmentRequest> requests;
  std::set<std::string> seen;
  // The first mention of a path wins along with its byte count; |seen| spans all three sources, so
  // a later entry cannot change an earlier limit.
  const auto add = [&](const std::string& path, std::string_view bytes_text, const char* from) {
    const std::optional<std::uint64_t> bytes = ByteCount(bytes_text);
    const std::string shown = SanitizeUtf8(path);
    if (path.empty() || !bytes) {
      PrintMessage("[zq_crash] attachment %s (%s): not a path and a byte count, skipped", shown.c_str(), from);
    } else if (!IsAttachmentPath(path)) {
      // The run-time list comes from the crashed process's memory: a relative
      // path would name the reporter's own files, a network path a server.
      PrintMessage("[zq_crash] attachment %s (%s): not an absolute local path, skipped", shown.c_str(), from);
    } else if (!seen.insert(path).second) {
      PrintMessage("[zq_crash] attachment %s (%s): named before, skipped", shown.c_str(), from);
    } else if (requests.size() == kMaxAttachments) {
      PrintMessage("[zq_crash] attachment %s (%s): more than %zu attachments, skipped", shown.c_str(), from,
                   kMaxAttachments);
    } else {
      requests.push_back({path, *bytes});
    }
  };
  for (const auto& [path, bytes] : config.attachments) add(path, bytes, "configured");
  if (const auto found = annotations->find(kAttachmentsAnnotation); found != annotations->end()) {
    // The list is copied before the erase because |rest| and each |line| are views into it.
    const std::string list = found->second;
    annotations->erase(found);
    std::string_view rest = list;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // The last line may lack a newline. Without this case, npos + 1 would wrap to 0 and the loop
      // would read the same line forever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t tab = line.find('\t');
      if (line.empty()) continue;
      if (tab == std::string_view::npos) {
        // "x" is not a number, so ByteCount refuses it and |add| drops the line with its usual
        // message.
        add(std::string(line), "x", "set at run time");
      } else {
        // Only the first tab separates, so a path may itself contain tabs.
        add(std::string(line.substr(tab + 1)), line.substr(0, tab), "set at run time");
      }
    }
  }
  if (config.attach_crash_log) {
    const std::string log = CrashLogPath(app_name);
    if (!log.empty()) add(log, "", "the crash log");
  }
  return requests;
}

// The result has one entry per request at the same index, unless it is empty because there was
// nothing to do or the folder could not be made.
std::vector<AttachmentCopy> CopyAttachments(const std::vector<AttachmentRequest>& requests,
                                            const std::string& dump_path) {
  std::vector<AttachmentCopy> copies;
  if (requests.empty() || dump_path.empty()) return copies;
  const std::string folder = AttachmentFolder(dump_path);
  std::string reason;
  if (!platform::EnsurePrivateDirectory(folder, &reason)) {
    PrintMessage("[zq_crash] attachments not copied: %s %s", folder.c_str(), reason.c_str());
    return copies;
  }
  std::uint64_t left = kMaxReportAttachmentBytes;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const AttachmentRequest& request = requests[i];
    AttachmentCopy copy;
    if (left == 0) {
      copy.source = request.path;
      copy.line = "the report's attachments are full";
    } else {
      const std::string stored = StoredName(i, request.path);
      copy = CopyAttachmentTail(request.path, std::min(request.max_bytes, left), platform::AppendPathComponent(folder, stored));
      if (copy.bytes > 0 || !copy.stored.empty()) copy.stored = stored;
      // The inner min keeps the unsigned budget from wrapping below zero.
      left -= std::min(left, copy.bytes);
    }
    PrintMessage("[zq_crash] attachment %s: %s", SanitizeUtf8(request.path).c_str(), copy.line.c_str());
    copies.push_back(std::move(copy));
  }
  return copies;
}

}  // namespace zq
