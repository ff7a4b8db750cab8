#include "config/zq_electron_config.h"

#include "base/path_component.h"
#include "config/config_util.h"
#include "log/logging.h"

#include <array>
#include <cstdint>
#include <utility>

namespace zq {
namespace {

using Json = nlohmann::json;

// The section member |key|, or null when absent.
const Json* Member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void ReadInteger(const Json& section, const char* key, std::int32_t* field) {
  const Json* value = Member(section, key);
  if (value != nullptr && value->is_number_integer()) {
    // The reader delivers integers only when they fit in 32 bits; a value
    // built another way is checked again.
    const auto number = value->get<std::int64_t>();
    if (number >= INT32_MIN && number <= INT32_MAX) *field = static_cast<std::int32_t>(number);
  }
}

void ReadBoolean(const Json& section, const char* key, bool* field) {
  const Json* value = Member(section, key);
  if (value != nullptr && value->is_boolean()) *field = value->get<bool>();
}

void ReadString(const Json& section, const char* key, std::string* field) {
  const Json* value = Member(section, key);
  if (value != nullptr && value->is_string()) *field = value->get<std::string>();
}

void AppendStrings(const Json& section, const char* key, std::vector<std::string>* field) {
  const Json* value = Member(section, key);
  if (value == nullptr || !value->is_array()) return;
  for (const Json& element : *value) {
    if (element.is_string()) field->push_back(element.get<std::string>());
  }
}

// The string fields by key, in the record's order.
template <typename Config>
auto StringFields(Config& config) {
  using Field = decltype(&config.app_name);
  return std::to_array<std::pair<const char*, Field>>({
      {"app_name", &config.app_name},
      {"app_version", &config.app_version},
      {"electron_version", &config.electron_version},
      {"app_channel", &config.app_channel},
      {"user_id", &config.user_id},
      {"device_id", &config.device_id},
      {"guid", &config.guid},
      {"host", &config.host},
      {"dump_dir", &config.dump_dir},
      {"crash_dump_dir", &config.crash_dump_dir},
      {"crashpad_server_url", &config.crashpad_server_url},
      {"mas_identifier", &config.mas_identifier},
      {"wex_host", &config.wex_host},
      {"wex_device_id", &config.wex_device_id},
      {"wex_user_id", &config.wex_user_id},
      {"wex_user_unique_id", &config.wex_user_unique_id},
  });
}

}  // namespace

void ParseCrashReporterConfig(const Json* section, CrashReporterConfig* config) {
  if (section == nullptr || !section->is_object()) return;
  ReadInteger(*section, "app_id", &config->app_id);
  ReadInteger(*section, "wex_app_id", &config->wex_app_id);
  ReadBoolean(*section, "enable", &config->enable);
  ReadBoolean(*section, "debug", &config->debug);
  for (const auto& [key, field] : StringFields(*config)) ReadString(*section, key, field);
  if (const Json* context = Member(*section, "crash_context");
      context != nullptr && context->is_object()) {
    for (const auto& [name, value] : context->items()) {
      if (value.is_string()) config->crash_context[name] = value.get<std::string>();
    }
  }
  AppendStrings(*section, "critical_file_extension", &config->critical_file_extension);
  AppendStrings(*section, "check_md5_ignore_dirs", &config->check_md5_ignore_dirs);
}

bool GetCrashReporterConfig(const Json& document, CrashReporterConfig* config) {
  if (!document.is_object()) return false;
  const Json* section = Member(document, kReporterSectionKey);
  if (section == nullptr || !section->is_object() || section->empty()) return false;
  ParseCrashReporterConfig(section, config);
  return true;
}

std::string GetConfiguredAppName(const Json& document) {
  if (!document.is_object()) return {};
  const Json* section = Member(document, kReporterSectionKey);
  if (section == nullptr || !section->is_object()) return {};
  CrashReporterConfig fresh;
  ParseCrashReporterConfig(section, &fresh);
  return CleanPathComponent(fresh.app_name);
}

Json CrashReporterConfigToJson(const CrashReporterConfig& config) {
  Json out = Json::object();
  out["enable"] = config.enable;
  out["debug"] = config.debug;
  out["app_id"] = config.app_id;
  out["wex_app_id"] = config.wex_app_id;
  for (const auto& [key, field] : StringFields(config)) out[key] = *field;
  out["crash_context"] = Json::object();
  for (const auto& [name, value] : config.crash_context) out["crash_context"][name] = value;
  out["check_md5_ignore_dirs"] = config.check_md5_ignore_dirs;
  out["critical_file_extension"] = config.critical_file_extension;
  return out;
}

ConfigStore::ConfigStore() { Load(ConfigLocations::ForThisProcess()); }

ConfigStore::ConfigStore(const ConfigLocations& locations) { Load(locations); }

void ConfigStore::Load(const ConfigLocations& locations) {
  result_ = LoadConfig(kConfigFileName, &document_, locations);
  ZQ_LOG(INFO) << "parse config file: " << (result_ == kOk ? 1 : 0);
}

bool ConfigStore::GetCrashReporterConfig(CrashReporterConfig* config) const {
  return zq::GetCrashReporterConfig(document_, config);
}

CrashReporterConfig& GlobalCrashReporterConfig() {
  static CrashReporterConfig config;
  return config;
}

}  // namespace zq
