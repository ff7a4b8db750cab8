// Locating, reading, decrypting, parsing and merging the configuration file.
#ifndef ZQ_CONFIG_CONFIG_UTIL_H_
#define ZQ_CONFIG_CONFIG_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zq {

// Name of the configuration file, beside the executable and in the
// application's user-data folder.
inline constexpr const char* kConfigFileName = "zq_crash_reporter_config.dat";

// Outcome of reading configuration copies.
enum ConfigLoadResult : std::int32_t {
  kNotLoaded = 0,         // neither copy exists
  kOk = 1,                // read, decrypted, parsed and merged
  kFileNotExist = 11,     // the path does not exist
  kReadFailed = 12,       // reading the file failed
  kHexDecodeFailed = 13,  // the content is not valid hexadecimal text
  kDecryptFailed = 14,    // decryption failed
  kJsonParseFailed = 15,  // the plain text is not JSON of the accepted dialect
  kNotDictionary = 16,    // the JSON root is not an object
};

// What |result| means, as one phrase for people ("content does not decrypt
// with the configured key").
const char* DescribeConfigLoadResult(ConfigLoadResult result);

// Where the two copies are looked for. ForThisProcess() asks the platform;
// tests and the configuration tool may point elsewhere.
struct ConfigLocations {
  std::optional<std::string> executable_path;   // the running executable's file
  std::optional<std::string> roaming_app_data;  // the roaming application-data folder
  std::string product_name;                     // the executable's product name

  static ConfigLocations ForThisProcess();
};

// Merges |incoming| into |document|: an object member meeting an object of
// the same name merges recursively; any other value replaces whatever was
// there.
void MergeJsonObject(const nlohmann::json& incoming, nlohmann::json* document);

// Reads both copies of |file_name| (beside the executable, then in the
// user-data folder named by the first copy's app_name) into |document|, the
// second overriding the first. Returns the result of the last copy read, or
// kNotLoaded when neither exists.
ConfigLoadResult LoadConfig(std::string_view file_name, nlohmann::json* document,
                            const ConfigLocations& locations = ConfigLocations::ForThisProcess());

// Reads, decodes, decrypts and parses the file at |path| and merges its root
// object into |document|. Each failure logs its line and returns its code.
ConfigLoadResult ReadConfigFile(const std::string& path, nlohmann::json* document);

// Decodes, decrypts and parses the hex |content| of a configuration file into
// |root|, logging as ReadConfigFile does. Returns kOk or the failure's code.
ConfigLoadResult DecodeConfigFileContent(std::string_view content, nlohmann::json* root);

// |file_name| in the executable's directory; false when the executable's path
// is unknown. Logs nothing.
bool GetExeDirConfigPath(std::string_view file_name, std::string* path,
                         const ConfigLocations& locations = ConfigLocations::ForThisProcess());

// |file_name| in the user-data folder of |app_name|; false (logged) when the
// folder is unknown.
bool GetUserDataConfigPath(std::string_view file_name, std::string_view app_name,
                           std::string* path,
                           const ConfigLocations& locations = ConfigLocations::ForThisProcess());

// The roaming application-data folder with |app_name| (or, when empty, the
// product name) appended; the folder itself (logged) when both are empty.
// False when the folder is unknown.
bool GetUserDataPath(std::string_view app_name, std::string* path,
                     const ConfigLocations& locations = ConfigLocations::ForThisProcess());

// "ProductName" of the running executable's version resource; empty when none.
std::string GetProductName();

}  // namespace zq

#endif  // ZQ_CONFIG_CONFIG_UTIL_H_
