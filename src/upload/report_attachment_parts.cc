/*
 * Collects the files of a dump's attachments' folder into the upload form and deletes that folder
 * on request. Files are taken in sorted name order, and each is opened and measured before it
 * counts towards the limits. An accepted file's open handle moves into the stream given to the
 * builder, so what was measured is what is attached.
 */
#include "upload/report_attachment_parts.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "dump_comment/attachment_folder.h"
#include "log/logging.h"
#include "platform/file_io.h"
#include "platform/path_names.h"
#include "upload/body_streams.h"

namespace zq {

int AttachReportAttachments(const std::string& dump_path, MultipartFormBuilder* builder) {
  const std::string folder = AttachmentFolder(dump_path);
  if (!platform::PathExists(folder)) return 0;
  auto names = platform::ListRegularFiles(folder);
  if (!names) {
    PrintMessage("[zq_crash] attachments not listed: %s", folder.c_str());
    return 0;
  }
  std::sort(names->begin(), names->end());
  int added = 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    // Only accepted files count here, so a skipped one does not use up a place.
    if (static_cast<std::size_t>(added) == kMaxReportAttachments) break;
    // The folder is the reporter's, but what is in it now is checked again:
    // no link followed, no file past the copies' bounds.
    std::string error;
    platform::ScopedFile opened =
        platform::OpenFileForReading(platform::AppendPathComponent(folder, name), &error, /*follow_symlink=*/false);
    const std::optional<std::uint64_t> size = opened.valid() ? platform::FileSize(opened.get()) : std::nullopt;
    // The order matters: a missing size must not be dereferenced, and a size within the
    // single-file bound keeps the sum from wrapping. A file that would pass the total is skipped,
    // and a smaller one later may still fit.
    if (!size || *size > kMaxAttachmentFileBytes || total + *size > kMaxReportAttachmentBytes) {
      PrintMessage("[zq_crash] attachment not sent: %s/%s %s", folder.c_str(), name.c_str(),
                   size ? "(over the attachments' bounds)" : error.c_str());
      continue;
    }
    total += *size;
    auto file = std::make_unique<FileBodyStream>(std::move(opened));
    char part[32];
    // Numbers follow the accepted files without gaps: if the second of three is skipped, the third
    // gets 02.
    std::snprintf(part, sizeof part, "%s%02d", kAttachmentPartPrefix, added + 1);
    builder->AttachFile(part, name, std::move(file), "application/octet-stream");
    ++added;
  }
  return added;
}

void RemoveReportAttachments(const std::string& dump_path) {
  const std::string folder = AttachmentFolder(dump_path);
  if (!platform::DeleteFolderOfFiles(folder)) PrintMessage("[zq_crash] attachments not removed: %s", folder.c_str());
}

}  // namespace zq
