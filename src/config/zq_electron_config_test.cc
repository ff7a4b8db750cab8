/*
 * Tests how JSON sections become CrashReporterConfig records. Most sections are written as text
 * and pass through ParseLenientJson first, so the reader's choice between integer and double takes
 * part in the outcome. One test builds its section from the field table instead, which takes in
 * new settings of the existing kinds without an edit, and sends it through the parser, the JSON
 * form and the check in turn.
 */
#include "config/zq_electron_config.h"

#include <gtest/gtest.h>

#include "config/json_reader.h"

namespace zq {
namespace {

using Json = nlohmann::json;

// The record filled from a section given as dialect text.
CrashReporterConfig FromSection(std::string_view section_text) {
  const auto section = ParseLenientJson(section_text);
  // EXPECT, because ASSERT needs a function returning void. After a failed parse the null section
  // leaves a record of defaults.
  EXPECT_TRUE(section.has_value()) << section_text;
  CrashReporterConfig config;
  ParseCrashReporterConfig(section ? &*section : nullptr, &config);
  return config;
}

// An expected 0 is the default, so it means the value was passed over. 42.0, 4e5 and 2147483648
// all leave the reader as doubles and are not turned back into integers.
TEST(CrashReporterConfig, TakesOnlyValuesOfTheRightType) {
  struct IntCase {
    std::string_view text;
    std::int32_t app_id;
  } int_cases[] = {
      {R"({"app_id":42})", 42},
      {R"({"app_id":-2147483648})", INT32_MIN},
      {R"({"app_id":2147483647})", INT32_MAX},
      {R"({"app_id":"42"})", 0},
      {R"({"app_id":42.0})", 0},
      {R"({"app_id":4e5})", 0},
      {R"({"app_id":2147483648})", 0},
      {R"({"app_id":true})", 0},
  };
  for (const auto& c : int_cases) EXPECT_EQ(FromSection(c.text).app_id, c.app_id) << c.text;

  // The default is true, while a conversion of 0 would give false; the true seen here shows that
  // none takes place.
  EXPECT_TRUE(FromSection(R"({"enable":0})").enable);
  EXPECT_TRUE(FromSection(R"({"enable":"false"})").enable);
  EXPECT_FALSE(FromSection(R"({"enable":false})").enable);
  EXPECT_TRUE(FromSection(R"({"debug":true})").debug);
  EXPECT_FALSE(FromSection(R"({"debug":1})").debug);
  // A value of the wrong type affects only its own field: "wex_app_id" is still read beside the
  // bad "wex_host".
  EXPECT_EQ(FromSection(R"({"wex_app_id":7,"wex_host":5})").wex_app_id, 7);
  EXPECT_EQ(FromSection(R"({"wex_host":5})").wex_host, "");
}

TEST(CrashReporterConfig, KeepsStringsByteForByte) {
  const auto config = FromSection(
      R"({"crash_dump_dir":"  C:\\dumps\\ ","app_name":"Caf\u00e9","guid":"ABC","host":"h",)"
      R"("crashpad_server_url":"http://x/y?z","wex_user_unique_id":"u"})");
  EXPECT_EQ(config.crash_dump_dir, "  C:\\dumps\\ ");
  EXPECT_EQ(config.app_name, "Caf\xC3\xA9");
  EXPECT_EQ(config.guid, "ABC");
  EXPECT_EQ(config.crashpad_server_url, "http://x/y?z");
  EXPECT_EQ(config.wex_user_unique_id, "u");
}

TEST(CrashReporterConfig, FillsMapAndListsOnlyWithStrings) {
  const auto config = FromSection(
      R"({"crash_context":{"b":"2","a":"1","n":3},)"
      R"("critical_file_extension":["dll",5,"exe","dll"],"check_md5_ignore_dirs":["logs"]})");
  EXPECT_EQ(config.crash_context, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // The 5 is dropped without leaving a gap, and the second "dll" stays.
  EXPECT_EQ(config.critical_file_extension, (std::vector<std::string>{"dll", "exe", "dll"}));
  EXPECT_EQ(config.check_md5_ignore_dirs, (std::vector<std::string>{"logs"}));

  // Each value has a shape that could be bent to fit, yet a lone string is not made into a list of
  // one.
  const auto wrong = FromSection(R"({"crash_context":["a"],"check_md5_ignore_dirs":"logs"})");
  EXPECT_TRUE(wrong.crash_context.empty());
  EXPECT_TRUE(wrong.check_md5_ignore_dirs.empty());
}

// The field table is the record: a value of its kind for every key is read
// into the field and comes back in the JSON form, and the check finds no
// fault with it; a key outside the table is read by neither.
TEST(CrashReporterConfig, EveryKeyOfTheFieldTableIsReadShownAndChecked) {
  Json section = Json::object();
  for (const ConfigField& field : CrashReporterConfigFields()) {
    switch (field.kind) {
      case ConfigValueKind::kBoolean: section[field.key] = !CrashReporterConfig().debug; break;
      case ConfigValueKind::kInteger: section[field.key] = 7; break;
      case ConfigValueKind::kText: section[field.key] = std::string("text of ") + field.key; break;
      // The prefix matters: without it the check further down would report the URL.
      case ConfigValueKind::kUrl: section[field.key] = std::string("https://h/") + field.key; break;
      // Json turns a braced pair that starts with a string into an object, here {"k": key}, and
      // the lone braced value below into a list of one.
      case ConfigValueKind::kTextMap: section[field.key] = {{"k", field.key}}; break;
      case ConfigValueKind::kTextList: section[field.key] = {field.key}; break;
    }
  }
  section["enable"] = false;  // its default is true
  CrashReporterConfig config;
  ParseCrashReporterConfig(&section, &config);
  // Comparing whole objects catches both a key the parser missed, which would show its default,
  // and one absent from the JSON form.
  EXPECT_EQ(CrashReporterConfigToJson(config), section);
  EXPECT_EQ(config.max_dump_dir_mib, 7);
  EXPECT_EQ(config.max_dump_age_days, 7);
  EXPECT_EQ(config.max_upload_seconds, 7);
  EXPECT_EQ(CrashReporterConfig().max_upload_seconds, 120);
  EXPECT_TRUE(CheckCrashReporterDocument(Json{{kReporterSectionKey, section}}).empty());

  section["not_a_setting"] = "x";
  CrashReporterConfig again;
  ParseCrashReporterConfig(&section, &again);
  EXPECT_EQ(CrashReporterConfigToJson(again).count("not_a_setting"), 0u);
  const auto problems = CheckCrashReporterDocument(Json{{kReporterSectionKey, section}});
  // ASSERT, since the next line indexes the first problem.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, "zq_crash_reporter.not_a_setting");
}

TEST(CrashReporterConfig, FindsTheSectionOnlyWhenItIsANonEmptyObject) {
  struct Case {
    std::string_view document;
    bool found;
    std::string app_name;
  } cases[] = {
      {R"({"zq_crash_reporter":{"app_name":"MyApp"}})", true, "MyApp"},
      {R"({"zq_crash_reporter":{}})", false, ""},
      {R"({"zq_crash_reporter":"MyApp"})", false, ""},
      {R"({"zq_crash_reporter":7})", false, ""},
      {R"({"app_name":"TopLevel"})", false, ""},
      {R"({"app_name":"TopLevel","zq_crash_reporter":{"debug":true}})", true, ""},
  };
  for (const auto& c : cases) {
    const auto document = ParseLenientJson(c.document);
    ASSERT_TRUE(document.has_value());
    CrashReporterConfig config;
    // Set beforehand to show that filling a record does not reset fields the section leaves out,
    // whether or not a section is found.
    config.app_version = "sentinel";
    EXPECT_EQ(GetCrashReporterConfig(*document, &config), c.found) << c.document;
    EXPECT_EQ(config.app_name, c.app_name) << c.document;
    EXPECT_EQ(config.app_version, "sentinel") << "untouched fields stay: " << c.document;
    // The "TopLevel" rows expect an empty name: a name outside the section is no fallback.
    EXPECT_EQ(GetConfiguredAppName(*document), c.app_name) << c.document;
  }
  CrashReporterConfig config;
  ParseCrashReporterConfig(nullptr, &config);
  EXPECT_TRUE(config.enable);
}

}  // namespace
}  // namespace zq
