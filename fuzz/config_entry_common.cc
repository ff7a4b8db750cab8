#include "fuzz/config_entry_common.h"

#include "base/path_component.h"
#include "config/config_util.h"
#include "config/zq_electron_config.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"

namespace zq::fuzz {

void CheckConfigDocument(const nlohmann::json& root) {
  ZQ_FUZZ_CHECK(root.is_object());
  // Merging into an empty document copies; merging a document into itself
  // changes nothing; a second copy's members win.
  nlohmann::json document = nlohmann::json::object();
  MergeJsonObject(root, &document);
  ZQ_FUZZ_CHECK(JsonEqual(document, root));
  MergeJsonObject(root, &document);
  ZQ_FUZZ_CHECK(JsonEqual(document, root));

  CrashReporterConfig config;
  const bool filled = GetCrashReporterConfig(document, &config);
  const auto section = document.find(kReporterSectionKey);
  const bool has_section = section != document.end() && section->is_object();
  ZQ_FUZZ_CHECK(filled == (has_section && !section->empty()));
  // The name that locates the roaming configuration is one path component.
  ZQ_FUZZ_CHECK(GetConfiguredAppName(document) == CleanPathComponent(config.app_name));
  if (!has_section) {
    ZQ_FUZZ_CHECK(config.app_name.empty() && config.crash_context.empty() && config.enable);
    return;
  }
  // Each field holds the section's value when that has the field's type.
  const auto string_of = [&](const char* key) {
    const auto it = section->find(key);
    return it != section->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ZQ_FUZZ_CHECK(config.app_name == string_of("app_name"));
  ZQ_FUZZ_CHECK(config.crashpad_server_url == string_of("crashpad_server_url"));
  ZQ_FUZZ_CHECK(config.crash_dump_dir == string_of("crash_dump_dir"));
  if (const auto app_id = section->find("app_id"); app_id != section->end() && app_id->is_number_integer()) {
    ZQ_FUZZ_CHECK(config.app_id == app_id->get<std::int64_t>());
  } else {
    ZQ_FUZZ_CHECK(config.app_id == 0);
  }
  if (const auto debug = section->find("debug"); debug != section->end() && debug->is_boolean()) {
    ZQ_FUZZ_CHECK(config.debug == debug->get<bool>());
  } else {
    ZQ_FUZZ_CHECK(!config.debug);
  }
  std::size_t context_strings = 0;
  if (const auto context = section->find("crash_context");
      context != section->end() && context->is_object()) {
    for (const auto& [name, value] : context->items()) {
      if (!value.is_string()) continue;
      ++context_strings;
      const auto entry = config.crash_context.find(name);
      ZQ_FUZZ_CHECK(entry != config.crash_context.end() && entry->second == value.get<std::string>());
    }
  }
  ZQ_FUZZ_CHECK(config.crash_context.size() == context_strings);
  // Filling twice appends the lists again and changes nothing else.
  CrashReporterConfig twice = config;
  ParseCrashReporterConfig(&*section, &twice);
  ZQ_FUZZ_CHECK(twice.critical_file_extension.size() == 2 * config.critical_file_extension.size());
  ZQ_FUZZ_CHECK(twice.crash_context == config.crash_context && twice.guid == config.guid);
  // The configuration tool's view of the record has every field.
  const nlohmann::json shown = CrashReporterConfigToJson(config);
  ZQ_FUZZ_CHECK(shown.is_object() && shown.size() == CrashReporterConfigFields().size());
  shown.dump();  // throws (and so fails) if a text is not valid UTF-8
}

}  // namespace zq::fuzz
