// The sweep that uploads every dump still pending in the dump directory.
#ifndef ZQ_UPLOAD_PENDING_UPLOADS_H_
#define ZQ_UPLOAD_PENDING_UPLOADS_H_

#include <string>
#include <string_view>

#include "config/zq_electron_config.h"

namespace zq {

// True for a file name whose last extension is ".dmp" in any letter case.
bool HasDumpExtension(std::string_view name);

// Selects the regular dumps lying directly in |dump_directory| (not full
// dumps, whose names hold "_full.dmp") and uploads each in turn; a failed
// upload leaves its dump for the next sweep. Nothing happens without a
// configured server URL or when the directory does not exist.
void UploadPendingMinidumps(const CrashReporterConfig& config, const std::string& dump_directory);

}  // namespace zq

#endif  // ZQ_UPLOAD_PENDING_UPLOADS_H_
