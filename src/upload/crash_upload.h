// The upload of one dump, with the annotations of its comment, to a crash
// server that speaks the Crashpad upload protocol.
#ifndef ZQ_UPLOAD_CRASH_UPLOAD_H_
#define ZQ_UPLOAD_CRASH_UPLOAD_H_

#include <string>
#include <string_view>

#include "config/zq_electron_config.h"
#include "dump_comment/annotation_map.h"

namespace zq {

// The form field name of the dump file; never taken from the annotations.
inline constexpr const char* kMinidumpFieldName = "upload_file_minidump";
// Seconds each network phase of the upload may take.
inline constexpr double kUploadTimeoutSeconds = 60;

// |value| with every byte but ASCII letters, digits and "-_.~" written as
// "%XX" (upper-case hex).
std::string EscapeQueryValue(std::string_view value);

// |server_url| with "product", "version" and "guid" appended from the
// annotations "prod", "ver" and "guid" (each only when present), joined
// with "?" when the URL has none yet, else "&".
std::string BuildUploadUrl(const std::string& server_url, const AnnotationMap& annotations);

// Sends the dump at |dump_path| (UTF-8) to the configured server unless its
// comment says it was uploaded, and marks it uploaded once the server has
// accepted it. Each network phase may take kUploadTimeoutSeconds, the whole
// request max_upload_seconds of |config|. True when accepted now or already
// uploaded; false when the comment is invalid, the file cannot be read or
// the request failed (or ran out of time: the dump stays pending).
bool UploadMinidump(const CrashReporterConfig& config, const std::string& dump_path);

}  // namespace zq

#endif  // ZQ_UPLOAD_CRASH_UPLOAD_H_
