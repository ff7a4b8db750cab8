// The reporter's configuration record and how it is filled from the
// "zq_crash_reporter" section of the configuration document.
#ifndef ZQ_CONFIG_ZQ_ELECTRON_CONFIG_H_
#define ZQ_CONFIG_ZQ_ELECTRON_CONFIG_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zq {

struct ConfigLocations;

// Name of the section of the configuration document that holds the record.
inline constexpr const char* kReporterSectionKey = "zq_crash_reporter";

// Every setting of the reporter, named after its JSON key. Strings are the
// document's UTF-8 bytes, unchanged. A key that is absent or holds another
// JSON type keeps the default.
struct CrashReporterConfig {
  bool enable = true;
  bool debug = false;
  std::int32_t app_id = 0;
  std::string app_name;
  std::string app_version;
  std::string electron_version;
  std::string app_channel;
  std::string user_id;
  std::string device_id;
  std::string guid;
  std::string host;
  std::string dump_dir;
  std::string crash_dump_dir;
  std::string crashpad_server_url;
  std::string mas_identifier;
  std::string wex_host;
  std::int32_t wex_app_id = 0;
  std::string wex_device_id;
  std::string wex_user_id;
  std::string wex_user_unique_id;
  std::map<std::string, std::string> crash_context;  // ascending byte order of keys
  std::vector<std::string> check_md5_ignore_dirs;
  std::vector<std::string> critical_file_extension;
  // The application's installation folder, whose files the manifest lists;
  // empty: the crashed executable's folder.
  std::string install_dir;
  std::int32_t max_dump_dir_mib = 0;   // the dump directory's bound; 0 or less: none
  std::int32_t max_dump_age_days = 0;  // how long uploaded dumps are kept; 0 or less: for ever
  // Whether a crash also gets the full-memory dump; false: the regular dump
  // alone (for applications whose large heaps make the full dump's wait long).
  bool full_memory_dump = true;
  // The most seconds one upload to crashpad_server_url may take in all; a
  // server that trickles its answer then leaves the dump pending. 0 or
  // less: no bound but the 60 s each phase may stall.
  std::int32_t max_upload_seconds = 120;
  // Files whose tails go with each uploaded report: path to the bytes of its
  // end taken (decimal text; empty: 256 KiB, also the most).
  std::map<std::string, std::string> attachments;
  // Whether the application's crash log goes with each report as an attachment.
  bool attach_crash_log = false;
  // Whether reports are uploaded only after the user's consent (given through
  // the client and kept in the application's roaming folder).
  bool require_upload_consent = false;
};

// The kind of value a setting holds in the document.
enum class ConfigValueKind {
  kBoolean,   // true or false
  kInteger,   // an integer of 32 bits
  kText,      // a string
  kUrl,       // a string holding an http:// or https:// URL (or empty)
  kTextMap,   // an object whose members are strings
  kTextList,  // an array of strings
};

// One setting of the record: its key in the section, the kind of its value
// and the field it fills.
struct ConfigField {
  using Member = std::variant<bool CrashReporterConfig::*, std::int32_t CrashReporterConfig::*,
                              std::string CrashReporterConfig::*,
                              std::map<std::string, std::string> CrashReporterConfig::*,
                              std::vector<std::string> CrashReporterConfig::*>;
  const char* key;
  ConfigValueKind kind;
  Member member;
};

// Every setting of the record, in the record's order: the one table that the
// parser, the JSON form and the document check go by.
std::span<const ConfigField> CrashReporterConfigFields();

// A member of the configuration document that the reporter would not take
// as written.
struct ConfigProblem {
  std::string path;  // the member's JSON path: zq_crash_reporter.crash_context.x, ...list[2]
  std::string text;  // what is wrong: "unknown key", "a number where text belongs", ...
};

// The problems of |document|'s "zq_crash_reporter" section, checked against
// the field table: a missing or non-object section, keys the table does not
// hold, values of another kind than their field's (the parser passes them
// over), map members and list elements that are not strings, and URLs that
// are neither http:// nor https://. Other members of the document are the
// application's own and are not checked.
std::vector<ConfigProblem> CheckCrashReporterDocument(const nlohmann::json& document);

// Applies |section| to |config|: integers, booleans and strings of the right
// JSON type replace fields; "crash_context" string members are set in the
// map; string elements of the two lists are appended. A null or non-object
// section does nothing. Never fails.
void ParseCrashReporterConfig(const nlohmann::json* section, CrashReporterConfig* config);

// Fills |config| from the "zq_crash_reporter" member of |document|. Returns
// false, leaving |config| untouched, when that member is absent, not an
// object, or an empty object.
bool GetCrashReporterConfig(const nlohmann::json& document, CrashReporterConfig* config);

// The "app_name" that the section of |document| gives, as a fresh record
// would hold it; empty when the section is absent or not an object.
std::string GetConfiguredAppName(const nlohmann::json& document);

// The record as a JSON object with one member per field (the form the
// configuration tool shows).
nlohmann::json CrashReporterConfigToJson(const CrashReporterConfig& config);

// Loads the configuration document when constructed (both copies of the
// configuration file, merged) and fills records from it.
class ConfigStore final {
 public:
  // Loads "zq_crash_reporter_config.dat" from the standard places, or from
  // |locations| when given.
  ConfigStore();
  explicit ConfigStore(const ConfigLocations& locations);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // GetCrashReporterConfig over the loaded document.
  bool GetCrashReporterConfig(CrashReporterConfig* config) const;

  const nlohmann::json& document() const { return document_; }
  // ConfigLoadResult of the last copy read (kNotLoaded before any).
  std::int32_t result() const { return result_; }

 private:
  void Load(const ConfigLocations& locations);

  nlohmann::json document_ = nlohmann::json::object();
  std::int32_t result_ = 0;
};

// The process-wide record, filled once at the start of a run, read-only after.
CrashReporterConfig& GlobalCrashReporterConfig();

}  // namespace zq

#endif  // ZQ_CONFIG_ZQ_ELECTRON_CONFIG_H_
