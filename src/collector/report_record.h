// The JSON record of one received report.
#ifndef ZQ_COLLECTOR_REPORT_RECORD_H_
#define ZQ_COLLECTOR_REPORT_RECORD_H_

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zq::collector {

// What arrived with one upload besides the dump.
struct ReceivedUpload {
  std::string id;
  std::string received_time;    // UtcTimestampNow()
  std::string remote_address;
  std::string path;             // the request path the upload was posted to
  std::string content_encoding; // "gzip", or empty for a plain body
  std::string user_agent;
  std::map<std::string, std::string> annotations;  // the form fields
  std::map<std::string, std::string> query;        // the query parameters
  std::string dump_file_name;   // the file name the client gave (shown, never used)
  std::uint64_t dump_size = 0;
  // The attachments kept (see attachments_section.h): {"name", "size",
  // "offset", "cut"} each; and how many were dropped past the bound.
  nlohmann::json attachments = nlohmann::json::array();
  std::uint64_t attachments_dropped = 0;
};

// The crash summary of the dump open as |file| (invalid when it could not
// be opened) as JSON: {"reason", "address", "thread_id",
// "instruction_pointer", "module", "module_offset"} with addresses as
// "0x..." texts, or {"error": why} when it cannot be read.
nlohmann::json SummariseDumpFile(int file);

// The record stored as <id>.json: the fields of |upload| under their names
// ("annotations", "query", "received_time", "remote_address", "path",
// "content_encoding", "user_agent", "dump_file_name", "dump_size", "id"),
// "dump_file" (<id>.dmp) and "crash" (|crash|, from SummariseDumpFile).
nlohmann::json BuildReportRecord(const ReceivedUpload& upload, nlohmann::json crash);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_REPORT_RECORD_H_
