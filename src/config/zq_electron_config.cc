/*
 * Moves settings between JSON and CrashReporterConfig records, led by kFields, a table of key,
 * kind and pointer to member. Parsing walks the table, looks each key up in the section and lets
 * std::visit choose the ReadValue overload for the member's type; the JSON form walks the same
 * table in the other direction. The check starts from the section's keys instead, so that it can
 * name keys without a field. Parsing silently passes over values of the wrong type, and CheckValue
 * is what puts them into words. ConfigStore loads a document when constructed and fills records
 * from it.
 */
#include "config/zq_electron_config.h"

#include "base/path_component.h"
#include "config/config_util.h"
#include "log/logging.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace zq {
namespace {

using Json = nlohmann::json;

// The section member |key|, or null when absent.
const Json* Member(const Json& object, const char* key) {
  // The result points into |object|, so it holds only as long as that value lives and is not
  // changed.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The ReadValue overloads share one rule: a value of another type leaves the field as it was, so a
// default or an earlier value survives. Nothing is converted; a 0 does not turn "enable" off.
void ReadValue(const Json& value, bool* field) {
  if (value.is_boolean()) *field = value.get<bool>();
}

// The value as an integer of 32 bits; nullopt for anything else. The reader
// delivers integers only when they fit; a value built another way is checked
// again.
std::optional<std::int32_t> IntegerOf(const Json& value) {
  // Unsigned has to be tested first, because is_number_integer() is true for unsigned values too.
  // Read as signed, 18446744073709551615 would become -1 and pass the range test below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= INT32_MAX) return static_cast<std::int32_t>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= INT32_MIN && number <= INT32_MAX) return static_cast<std::int32_t>(number);
  }
  // Doubles end here even when whole: 42.0 is not taken as 42.
  return std::nullopt;
}

void ReadValue(const Json& value, std::int32_t* field) {
  // The condition tests the optional, not the number, so a 0 in the document does replace a
  // default such as the 120 of "max_upload_seconds".
  if (const auto number = IntegerOf(value)) *field = *number;
}

void ReadValue(const Json& value, std::string* field) {
  if (value.is_string()) *field = value.get<std::string>();
}

// String members are set in the map.
void ReadValue(const Json& value, std::map<std::string, std::string>* field) {
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) {
    // Overwrites a name already in the map and leaves other names alone, so a second section
    // merges into the first. A member that is not a string is skipped by itself: {"a":"1","n":3}
    // sets only "a".
    if (member.is_string()) (*field)[name] = member.get<std::string>();
  }
}

// String elements are appended.
void ReadValue(const Json& value, std::vector<std::string>* field) {
  if (!value.is_array()) return;
  for (const Json& element : value) {
    // Duplicates are kept and earlier elements stay. Applying a section with ["dll"] twice to one
    // record leaves "dll" in it twice.
    if (element.is_string()) field->push_back(element.get<std::string>());
  }
}

using Kind = ConfigValueKind;
using Config = CrashReporterConfig;

// The record's settings (CrashReporterConfigFields).
constexpr ConfigField kFields[] = {
    {"enable", Kind::kBoolean, &Config::enable},
    {"debug", Kind::kBoolean, &Config::debug},
    {"app_id", Kind::kInteger, &Config::app_id},
    {"app_name", Kind::kText, &Config::app_name},
    {"app_version", Kind::kText, &Config::app_version},
    {"electron_version", Kind::kText, &Config::electron_version},
    {"app_channel", Kind::kText, &Config::app_channel},
    {"user_id", Kind::kText, &Config::user_id},
    {"device_id", Kind::kText, &Config::device_id},
    {"guid", Kind::kText, &Config::guid},
    {"host", Kind::kText, &Config::host},
    {"dump_dir", Kind::kText, &Config::dump_dir},
    {"crash_dump_dir", Kind::kText, &Config::crash_dump_dir},
    {"crashpad_server_url", Kind::kUrl, &Config::crashpad_server_url},
    {"mas_identifier", Kind::kText, &Config::mas_identifier},
    {"wex_host", Kind::kText, &Config::wex_host},
    {"wex_app_id", Kind::kInteger, &Config::wex_app_id},
    {"wex_device_id", Kind::kText, &Config::wex_device_id},
    {"wex_user_id", Kind::kText, &Config::wex_user_id},
    {"wex_user_unique_id", Kind::kText, &Config::wex_user_unique_id},
    {"crash_context", Kind::kTextMap, &Config::crash_context},
    {"check_md5_ignore_dirs", Kind::kTextList, &Config::check_md5_ignore_dirs},
    {"critical_file_extension", Kind::kTextList, &Config::critical_file_extension},
    {"install_dir", Kind::kText, &Config::install_dir},
    {"max_dump_dir_mib", Kind::kInteger, &Config::max_dump_dir_mib},
    {"max_dump_age_days", Kind::kInteger, &Config::max_dump_age_days},
    {"full_memory_dump", Kind::kBoolean, &Config::full_memory_dump},
    {"max_upload_seconds", Kind::kInteger, &Config::max_upload_seconds},
    {"attachments", Kind::kTextMap, &Config::attachments},
    {"attach_crash_log", Kind::kBoolean, &Config::attach_crash_log},
    {"require_upload_consent", Kind::kBoolean, &Config::require_upload_consent},
};

// What a JSON value is, as the check names it.
const char* DescribeJsonType(const Json& value) {
  // The three number types share one name, so a caller for whom the difference matters has to word
  // it itself, as CheckValue does for integers.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "true/false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "a value";
  }
}

const char* DescribeKind(Kind kind) {
  // Without a default label, a compiler that warns about unhandled enumerators can point to a kind
  // added without its text.
  switch (kind) {
    case Kind::kBoolean: return "true/false";
    case Kind::kInteger: return "an integer";
    case Kind::kText: return "text";
    case Kind::kUrl: return "text (an http:// or https:// URL)";
    case Kind::kTextMap: return "an object of texts";
    case Kind::kTextList: return "a list of texts";
  }
  return "another value";
}

// Looks at the outer shape only: a map or list with wrong elements passes, and so does text that
// is no URL; CheckValue goes into those. Integers go through IntegerOf, so the check and the
// parser agree on the range.
bool HasKind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::kBoolean: return value.is_boolean();
    case Kind::kInteger: return IntegerOf(value).has_value();
    case Kind::kText:
    case Kind::kUrl: return value.is_string();
    case Kind::kTextMap: return value.is_object();
    case Kind::kTextList: return value.is_array();
  }
  return false;
}

// |parent| followed by |key|: ".key" for plain names, else a quoted index.
std::string MemberPath(const std::string& parent, const std::string& key) {
  // A key with any other character is quoted so that it cannot be mistaken for path syntax: "x.y"
  // becomes ["x.y"], not two steps. The empty key is quoted as well, or the path would end in a
  // bare dot.
  const bool plain = !key.empty() && key.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
  if (plain) return parent + "." + key;
  return parent + "[" + Json(key).dump(-1, ' ', true, Json::error_handler_t::replace) + "]";
}

void CheckValue(const ConfigField& field, const Json& value, const std::string& path,
                std::vector<ConfigProblem>* problems) {
  if (!HasKind(value, field.kind)) {
    // Without its own wording, 42.0 for "app_id" would read "a number where an integer belongs",
    // which hides what is wrong with it.
    const std::string found = field.kind == Kind::kInteger && value.is_number()
                                  ? "a number that is not an integer of 32 bits"
                                  : DescribeJsonType(value);
    problems->push_back({path, found + " where " + DescribeKind(field.kind) + " belongs"});
    // The code below relies on the kind: get_ref throws when the value is not a string.
    return;
  }
  if (field.kind == Kind::kUrl) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty() && !text.starts_with("http://") && !text.starts_with("https://")) {
      problems->push_back({path, "not an http:// or https:// URL"});
    }
  } else if (field.kind == Kind::kTextMap) {
    for (const auto& [name, member] : value.items()) {
      if (!member.is_string()) {
        problems->push_back({MemberPath(path, name),
                             std::string(DescribeJsonType(member)) + " where text belongs"});
      }
    }
  } else if (field.kind == Kind::kTextList) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) {
        // The index counts from 0 over all elements: the 5 in ["dll",5] is reported at [1].
        problems->push_back({path + "[" + std::to_string(i) + "]",
                             std::string(DescribeJsonType(value[i])) + " where text belongs"});
      }
    }
  }
}

}  // namespace

std::span<const ConfigField> CrashReporterConfigFields() { return kFields; }

void ParseCrashReporterConfig(const Json* section, CrashReporterConfig* config) {
  if (section == nullptr || !section->is_object()) return;
  // Keys the table does not hold are never looked at, so extra members of the section have no
  // effect.
  for (const ConfigField& field : kFields) {
    const Json* value = Member(*section, field.key);
    if (value == nullptr) continue;
    // |member| is a pointer to member whose type selects the overload at compile time; a new field
    // type needs both a variant alternative and a ReadValue overload. The row's kind plays no part
    // here but does in the check, so kind and member of a row have to agree.
    std::visit([&](auto member) { ReadValue(*value, &(config->*member)); }, field.member);
  }
}

std::vector<ConfigProblem> CheckCrashReporterDocument(const Json& document) {
  std::vector<ConfigProblem> problems;
  // A document that is not an object is reported in the same way as one without the section.
  const Json* section = document.is_object() ? Member(document, kReporterSectionKey) : nullptr;
  if (section == nullptr) {
    problems.push_back({kReporterSectionKey, "missing: the reporter keeps its defaults"});
    return problems;
  }
  if (!section->is_object()) {
    problems.push_back({kReporterSectionKey,
                        std::string(DescribeJsonType(*section)) + " where an object belongs"});
    return problems;
  }
  // Problems come in the byte order of the keys, since Json keeps objects sorted, and not in the
  // order of the file or the table.
  for (const auto& [key, value] : section->items()) {
    const std::string path = MemberPath(kReporterSectionKey, key);
    const auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                    [&name = key](const ConfigField& f) { return name == f.key; });
    if (field == std::end(kFields)) {
      problems.push_back({path, "unknown key"});
    } else {
      CheckValue(*field, value, path, &problems);
    }
  }
  return problems;
}

bool GetCrashReporterConfig(const Json& document, CrashReporterConfig* config) {
  if (!document.is_object()) return false;
  const Json* section = Member(document, kReporterSectionKey);
  if (section == nullptr || !section->is_object() || section->empty()) return false;
  ParseCrashReporterConfig(section, config);
  // Says that the section had members, not that a field changed: a section with nothing but
  // unknown keys also gives true.
  return true;
}

std::string GetConfiguredAppName(const Json& document) {
  if (!document.is_object()) return {};
  const Json* section = Member(document, kReporterSectionKey);
  if (section == nullptr || !section->is_object()) return {};
  // A record of its own, so the answer depends on |document| alone and not on what another record
  // already holds.
  CrashReporterConfig fresh;
  ParseCrashReporterConfig(section, &fresh);
  // The returned name has been through CleanPathComponent, whereas GetCrashReporterConfig stores
  // app_name as the document gives it.
  return CleanPathComponent(fresh.app_name);
}

Json CrashReporterConfigToJson(const CrashReporterConfig& config) {
  Json out = Json::object();
  for (const ConfigField& field : kFields) {
    // Fields at their defaults are written too. Each takes the JSON type its ReadValue overload
    // accepts, so parsing the result into a fresh record gives an equal one.
    std::visit([&](auto member) { out[field.key] = config.*member; }, field.member);
  }
  return out;
}

ConfigStore::ConfigStore() { Load(ConfigLocations::ForThisProcess()); }

ConfigStore::ConfigStore(const ConfigLocations& locations) { Load(locations); }

void ConfigStore::Load(const ConfigLocations& locations) {
  // |document_| goes in as an empty object, from its member initializer. If it comes back that
  // way, GetCrashReporterConfig finds no section and returns false.
  result_ = LoadConfig(kConfigFileName, &document_, locations);
  // The log tells only kOk (1) from everything else (0); the exact code is kept for result().
  ZQ_LOG(INFO) << "parse config file: " << (result_ == kOk ? 1 : 0);
}

bool ConfigStore::GetCrashReporterConfig(CrashReporterConfig* config) const {
  // The zq:: is needed: inside the class the bare name finds this one-argument member first, and
  // the call would not compile.
  return zq::GetCrashReporterConfig(document_, config);
}

CrashReporterConfig& GlobalCrashReporterConfig() {
  // Built with its defaults on the first call, exactly once even when several threads call.
  // Filling it is not guarded, so that has to be over before other threads read.
  static CrashReporterConfig config;
  return config;
}

}  // namespace zq
