// The reporter's configuration record and how it is filled from the
// "zq_crash_reporter" section of the configuration document.
#ifndef ZQ_CONFIG_ZQ_ELECTRON_CONFIG_H_
#define ZQ_CONFIG_ZQ_ELECTRON_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>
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
};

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
