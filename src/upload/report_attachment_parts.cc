#include "upload/report_attachment_parts.h"

#include <algorithm>
#include <cstdio>

#include "dump_comment/attachment_folder.h"
#include "log/logging.h"
#include "platform/file_io.h"
#include "platform/path_names.h"
#include "upload/body_streams.h"

namespace zq {
namespace {

constexpr std::size_t kMaxParts = 16;

}  // namespace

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
  for (const std::string& name : *names) {
    if (static_cast<std::size_t>(added) == kMaxParts) break;
    std::unique_ptr<FileBodyStream> file = FileBodyStream::Open(platform::AppendPathComponent(folder, name));
    if (!file) {
      PrintMessage("[zq_crash] attachment not sent: %s/%s", folder.c_str(), name.c_str());
      continue;
    }
    char part[32];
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
