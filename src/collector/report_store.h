// The collector's storage directory: one minidump and one JSON record per
// report, both named by the report's id. Names come only from the collector;
// nothing a client sends ever becomes part of a path.
//
// Layout of the directory:
//   <id>.dmp              the minidump as received (decompressed)
//   <id>.json             the report's record (see ReportRecordJson)
//   .<id>.dmp.part        an upload being received (removed when it fails)
//   .<id>.json.part       a record being written
// A report exists once its .json is in place; the .dmp is renamed before it.
#ifndef ZQ_COLLECTOR_REPORT_STORE_H_
#define ZQ_COLLECTOR_REPORT_STORE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zq::collector {

// A fresh report id: 32 lowercase hexadecimal digits of 16 random bytes.
std::string NewReportId();

// True when |text| has the form of a report id (so that it can name a file).
bool IsReportId(std::string_view text);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string UtcTimestampNow();

class ReportStore final {
 public:
  explicit ReportStore(std::filesystem::path directory);

  // Creates the directory when missing and checks that it is a directory.
  // False with the reason in |why|.
  bool Open(std::string* why);

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path DumpPath(std::string_view id) const;
  std::filesystem::path RecordPath(std::string_view id) const;
  // Where the dump of an upload in progress is written.
  std::filesystem::path PartialDumpPath(std::string_view id) const;

  // Turns the received dump of |id| into a report with |record|: renames the
  // partial dump, then writes the record through a temporary file. On failure
  // (reason in |why|) nothing of |id| is left behind.
  bool Commit(std::string_view id, const nlohmann::json& record, std::string* why);
  // Removes whatever an upload of |id| left behind.
  void Discard(std::string_view id);

  // The record of |id|; nullopt when there is none or it cannot be read.
  std::optional<nlohmann::json> Load(std::string_view id) const;
  // Every readable record, newest first (by received time, then id).
  std::vector<nlohmann::json> List() const;

 private:
  std::filesystem::path directory_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_REPORT_STORE_H_
