// Attachments: the tails of files that go with a crash report (the
// configured ones, those the application named at run time, and the crash
// log when asked for), copied right after the release into a private folder
// beside the regular dump and uploaded with it as further file parts.
#ifndef ZQ_CRASHREPORT_REPORT_ATTACHMENTS_H_
#define ZQ_CRASHREPORT_REPORT_ATTACHMENTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/zq_electron_config.h"
#include "dump_comment/annotation_map.h"
#include "dump_comment/attachment_folder.h"
#include "protocol/attachment_list.h"

namespace zq {

// The annotation through which the client names its run-time attachments
// (see attachment_list.h). Taken out of the crash's annotations: the paths
// do not go into the dumps.
inline constexpr const char* kAttachmentsAnnotation = kAttachmentListAnnotation;
// Bytes of a file's tail taken unless its entry says fewer; also the most
// taken of one file.
inline constexpr std::uint64_t kDefaultAttachmentBytes = kMaxAttachmentFileBytes;
// The most files one report takes (and kMaxReportAttachmentBytes of all).
inline constexpr std::size_t kMaxAttachments = kMaxReportAttachments;

// One file to attach: where it is and how many bytes of its end to take.
struct AttachmentRequest {
  std::string path;
  std::uint64_t max_bytes = kDefaultAttachmentBytes;
};

// What became of one request.
struct AttachmentCopy {
  std::string source;
  std::string stored;       // the copy's file name in the folder; empty when nothing was copied
  std::uint64_t bytes = 0;  // bytes copied
  std::string line;         // what happened, for the log: "copied the last 1024 of 5000 bytes"
};

// The requests of the crash: the configured "attachments" (path to its
// byte count as decimal text, empty for the default), the run-time list of
// kAttachmentsAnnotation (erased from |annotations|), then the crash log of
// |app_name| when "attach_crash_log" is set; every count capped at
// kDefaultAttachmentBytes, duplicates and entries past kMaxAttachments
// dropped, each dropped entry written as a message.
std::vector<AttachmentRequest> TakeAttachmentRequests(const CrashReporterConfig& config, AnnotationMap* annotations,
                                                      std::string_view app_name);

// Copies the tail of each request into AttachmentFolder(|dump_path|) (made
// private), within kMaxReportAttachmentBytes in all. A file is opened
// without following a final link and without blocking; only a regular file
// that the user could read themselves is copied; a FIFO, a device, a
// folder, a link, another user's unreadable file each give a line and no
// copy; a file that grows or shrinks while it is read gives the bytes read
// and a line saying so. Writes one message per request. Nothing is made
// when there is no request.
std::vector<AttachmentCopy> CopyAttachments(const std::vector<AttachmentRequest>& requests,
                                            const std::string& dump_path);

// The copy of one file (the platform's part): at most |max_bytes| of its
// end into |destination|. Defined per platform.
AttachmentCopy CopyAttachmentTail(const std::string& source, std::uint64_t max_bytes, const std::string& destination);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_REPORT_ATTACHMENTS_H_
