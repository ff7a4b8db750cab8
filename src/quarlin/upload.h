// One upload as the worker thread carries it out: the spool entry and the
// POST to the host.
#ifndef QUARLIN_UPLOAD_H_
#define QUARLIN_UPLOAD_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarlin/env_builders.h"

namespace quarlin::internal {

// Name of the spool directory under the global root path.
inline constexpr const char* kSpoolDirectoryName = "quarlin_spool";
// Name of the record beside the file in a spool entry.
inline constexpr const char* kRecordFileName = "record.json";

// Everything one upload needs, copied when it was started.
struct Upload {
  bool is_crash = false;
  bool valid = true;  // false: reported as a failure without any work
  std::string path;   // UTF-8
  // Crash uploads only.
  std::int64_t crash_time = 0;
  std::string process_name;
  std::string app_version;
  // The wrapper's state when the upload was started.
  GlobalSettings global;
  InstanceSettings instance;
  bool debug = false;
  std::map<std::string, std::string> context;
};

// The path that UTF-8 |text| names.
std::filesystem::path PathFromUtf8(std::string_view text);

// The record of |upload|; "file" is the file's base name.
nlohmann::json MakeUploadRecord(const Upload& upload);

// "<seconds>_<16 lower-case hexadecimal digits of random>".
std::string SpoolEntryId(std::int64_t seconds, std::uint64_t random);

// Writes |content| under |file_name| and |record| as "record.json" into
// "<spool>/<id>/", first under "<id>.partial" and then renamed. The
// directory is made accessible to its owner only. True on success; a failed
// entry is removed.
bool WriteSpoolEntry(const std::filesystem::path& spool, const std::string& id,
                     const std::filesystem::path& file_name, std::string_view content,
                     std::string_view record);

// Carries out |upload|: reads its file, writes the spool entry |id| under
// the root path and, when a host is set, posts record and file to it. True
// when everything asked for succeeded.
bool ProcessUpload(const Upload& upload, const std::string& id);

}  // namespace quarlin::internal

#endif  // QUARLIN_UPLOAD_H_
