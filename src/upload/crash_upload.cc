/*
 * Sends one dump to the crash server and records in the dump itself that it was sent. The comment
 * inside the dump drives the work: it tells whether anything is left to do, and its annotations
 * become both form fields and query parameters. The mark is written only after the server has
 * accepted the request, so a failure before that leaves the dump pending for a later call.
 */
#include "upload/crash_upload.h"

#include <algorithm>
#include <cstdio>

#include "dump_comment/minidump_comment.h"
#include "log/logging.h"
#include "platform/path_names.h"
#include "upload/body_streams.h"
#include "upload/http_upload_transport.h"
#include "upload/multipart_form_builder.h"
#include "upload/report_attachment_parts.h"

namespace zq {
namespace {

bool IsUnreservedByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string EscapeQueryValue(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    // Without the cast, a byte of 0x80 or more could be negative where char is signed, and would
    // print as more than two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreservedByte(byte)) {
      escaped += c;
    } else {
      // Room for the percent sign, two digits and the terminating null: a slash, 0x2F, becomes
      // %2F.
      char text[4];
      std::snprintf(text, sizeof text, "%%%02X", byte);
      escaped += text;
    }
  }
  return escaped;
}

std::string BuildUploadUrl(const std::string& server_url, const AnnotationMap& annotations) {
  static constexpr std::pair<const char*, const char*> kParameters[] = {
      {"prod", "product"}, {"ver", "version"}, {"guid", "guid"}};
  std::string url = server_url;
  for (const auto& [source, parameter] : kParameters) {
    const auto found = annotations.find(source);
    if (found == annotations.end()) continue;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += parameter;
    url += '=';
    url += EscapeQueryValue(found->second);
  }
  return url;
}

bool UploadMinidump(const CrashReporterConfig& config, const std::string& dump_path) {
  const ParsedComment comment = ParseMinidumpComment(ReadMinidumpComment(dump_path));
  if (!comment.valid) {
    PrintMessage("[zq_crash] invalid comment: %s", dump_path.c_str());
    return false;
  }
  if (comment.uploaded) {
    PrintMessage("[zq_crash] minidump already uploaded: %s", dump_path.c_str());
    return true;
  }
  MultipartFormBuilder builder;
  builder.EnableGzip(true);
  for (const auto& [key, value] : comment.annotations) {
    // The reserved name belongs to the file part added below. The annotation is left out of the
    // form but still printed, and it stays in the comment when that is rewritten.
    if (key == kMinidumpFieldName) {
      ZQ_LOG(WARNING) << "reserved key " << key << ", discarding value " << value;
    } else {
      builder.AddFormField(key, value);
    }
    PrintMessage("[zq_crash] *** %s=%s", key.c_str(), value.c_str());
  }
  std::unique_ptr<FileBodyStream> file = FileBodyStream::Open(dump_path);
  if (!file) return false;
  builder.AttachFile(kMinidumpFieldName, std::string(platform::BaseName(dump_path)),
                     std::move(file), "application/octet-stream");
  AttachReportAttachments(dump_path, &builder);
  std::unique_ptr<HttpUploadTransport> transport = HttpUploadTransport::Create();
  if (!transport) return false;
  for (const auto& [name, value] : builder.ContentHeaders()) transport->SetHeader(name, value);
  transport->SetBodyStream(builder.OpenBody());
  transport->SetTimeout(kUploadTimeoutSeconds);
  // 0 or less: no total bound.
  transport->SetTotalTimeout(std::max(0, config.max_upload_seconds));
  transport->SetUrl(BuildUploadUrl(config.crashpad_server_url, comment.annotations));
  std::string response;
  const bool accepted = transport->ExecuteSynchronously(&response);
  transport.reset();  // closes the dump before its comment is rewritten
  if (!accepted) {
    PrintMessage("[zq_crash] fail to execute http request");
    return false;
  }
  PrintMessage("[zq_crash] succeed to execute http request, response: %s", response.c_str());
  // The annotations go back unchanged with the uploaded flag set. A failed rewrite only prints a
  // message, since the return value tells whether the server took the dump.
  if (!RewriteMinidumpComment(dump_path, BuildMinidumpComment(comment.annotations, true))) {
    PrintMessage("[zq_crash] rewrite minidump comment failed: %s", dump_path.c_str());
  }
  RemoveReportAttachments(dump_path);
  return true;
}

}  // namespace zq
