/*
 * Finds, decodes and merges the configuration. LoadConfig tries the file beside the executable
 * first and then the one in the user's data folder, whose name may come from the first file. Each
 * goes through ReadConfigFile, which undoes the hex and the encryption, parses the JSON and merges
 * it into one shared document, so values read later win.
 */
#include "config/config_util.h"

#include "config/encryptor.h"
#include "config/hex.h"
#include "config/json_reader.h"
#include "config/zq_electron_config.h"
#include "log/logging.h"
#include "platform/directories.h"
#include "platform/file_io.h"
#include "platform/path_names.h"

namespace zq {

const char* DescribeConfigLoadResult(ConfigLoadResult result) {
  switch (result) {
    case kNotLoaded: return "no configuration file found";
    case kOk: return "ok";
    case kFileNotExist: return "file does not exist";
    case kReadFailed: return "file cannot be read";
    case kHexDecodeFailed: return "content is not hexadecimal text (a line break at the end is not allowed)";
    case kDecryptFailed: return "content does not decrypt with the configured key";
    case kJsonParseFailed: return "decrypted text is not valid JSON";
    case kNotDictionary: return "decrypted JSON is not an object";
  }
  // Reached only by a number that is none of the enumerators above.
  return "unknown failure";
}

ConfigLocations ConfigLocations::ForThisProcess() {
  return ConfigLocations{platform::GetExecutablePath(), platform::GetRoamingAppDataDirectory(),
                         platform::GetExecutableProductName()};
}

// Objects present on both sides are merged member by member; anything else, arrays and null
// included, replaces the old value. Merging {"a":{"y":3},"b":4} into {"a":{"x":1,"y":2}} gives
// {"a":{"x":1,"y":3},"b":4}.
void MergeJsonObject(const nlohmann::json& incoming, nlohmann::json* document) {
  if (!document->is_object()) *document = nlohmann::json::object();
  // An explicit work list instead of recursion: the reader caps depth, but a
  // document built elsewhere need not.
  struct Pending {
    const nlohmann::json* from;
    nlohmann::json* into;
  };
  std::vector<Pending> work{{&incoming, document}};
  while (!work.empty()) {
    // Copied before pop_back, which destroys the element.
    const Pending step = work.back();
    work.pop_back();
    for (const auto& [name, value] : step.from->items()) {
      auto existing = step.into->find(name);
      if (value.is_object() && existing != step.into->end() && existing->is_object()) {
        // The pointer stays valid while siblings are added, because the object is a std::map,
        // whose insertions do not move existing values.
        work.push_back({&value, &*existing});
      } else {
        (*step.into)[name] = value;
      }
    }
  }
}

// Writes to root only on kOk; each earlier return names the stage that failed.
ConfigLoadResult DecodeConfigFileContent(std::string_view content, nlohmann::json* root) {
  const std::optional<std::string> ciphertext = HexDecode(content);
  if (!ciphertext) {
    ZQ_LOG(ERROR) << "fail to convert hex string to bytes";
    return kHexDecodeFailed;
  }
  std::string plaintext;
  if (!DecryptConfig(*ciphertext, &plaintext)) {
    ZQ_LOG(ERROR) << "fail to decrypt config file";
    return kDecryptFailed;
  }
  ZQ_LOG(INFO) << "succeed to read config: " << plaintext;
  std::optional<nlohmann::json> parsed = ParseLenientJson(plaintext);
  if (!parsed) return kJsonParseFailed;
  if (!parsed->is_object()) return kNotDictionary;
  *root = std::move(*parsed);
  return kOk;
}

ConfigLoadResult ReadConfigFile(const std::string& path, nlohmann::json* document) {
  if (!platform::PathExists(path)) {
    ZQ_LOG(INFO) << "config file not exist: " << path;
    return kFileNotExist;
  }
  // A configuration is small; the roaming copy lies where the user (or
  // anything running as the user) may put a FIFO, a device or a link.
  constexpr platform::ReadLimits kConfigFileLimits{std::size_t{1} << 20, /*follow_symlink=*/false};
  const std::optional<std::string> content = platform::ReadWholeFile(path, nullptr, kConfigFileLimits);
  if (!content) {
    ZQ_LOG(ERROR) << "fail to read config file: " << path;
    return kReadFailed;
  }
  // Decoded into a local first, so a file that fails at any stage changes nothing in the document.
  nlohmann::json root;
  const ConfigLoadResult result = DecodeConfigFileContent(*content, &root);
  if (result == kOk) MergeJsonObject(root, document);
  return result;
}

bool GetExeDirConfigPath(std::string_view file_name, std::string* path,
                         const ConfigLocations& locations) {
  if (!locations.executable_path) return false;
  *path = platform::AppendPathComponent(platform::DirectoryOf(*locations.executable_path),
                                        file_name);
  return true;
}

bool GetUserDataPath(std::string_view app_name, std::string* path,
                     const ConfigLocations& locations) {
  if (!locations.roaming_app_data) return false;
  // An empty app_name falls back to the product name. If that is empty too, the path is the
  // roaming folder itself and the call still succeeds.
  const std::string name = app_name.empty() ? locations.product_name : std::string(app_name);
  if (name.empty()) {
    ZQ_LOG(ERROR) << "app_name is empty";
    *path = *locations.roaming_app_data;
  } else {
    *path = platform::AppendPathComponent(*locations.roaming_app_data, name);
  }
  return true;
}

bool GetUserDataConfigPath(std::string_view file_name, std::string_view app_name,
                           std::string* path, const ConfigLocations& locations) {
  std::string folder;
  if (!GetUserDataPath(app_name, &folder, locations)) {
    ZQ_LOG(ERROR) << "fail to get user data path";
    return false;
  }
  *path = platform::AppendPathComponent(folder, file_name);
  ZQ_LOG(INFO) << "config path = " << *path;
  return true;
}

std::string GetProductName() { return platform::GetExecutableProductName(); }

// Returns the result of the last file tried, or kNotLoaded when neither exists. If the second file
// fails, its error is returned while the values merged from the first stay in the document.
ConfigLoadResult LoadConfig(std::string_view file_name, nlohmann::json* document,
                            const ConfigLocations& locations) {
  ConfigLoadResult result = kNotLoaded;
  std::string app_name;
  std::string path;
  if (GetExeDirConfigPath(file_name, &path, locations) && platform::PathExists(path)) {
    result = ReadConfigFile(path, document);
    // Must come before the second lookup, which uses this name for the folder. Without a file
    // beside the executable the name stays empty and the product name is used.
    app_name = GetConfiguredAppName(*document);
  }
  if (GetUserDataConfigPath(file_name, app_name, &path, locations) &&
      platform::PathExists(path)) {
    result = ReadConfigFile(path, document);
  }
  return result;
}

}  // namespace zq
