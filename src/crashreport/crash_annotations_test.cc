/*
 * Checks how the annotations of a process's modules are gathered into one map, and how that map is
 * merged with the crash information text and the reporter configuration. A fake source hands back
 * prepared module reads and ignores the process handle, so the tests can pass 0 for it. Results
 * are compared with the expected map, and captured debug output shows which inputs were skipped
 * and why.
 */
#include "crashreport/crash_annotations.h"

#include <gtest/gtest.h>

#include "platform/system_info.h"
#include "test_support/debug_output_capture.h"

namespace zq {
namespace {

using platform::ModuleAnnotationsRead;
using Modules = std::optional<std::vector<ModuleAnnotationsRead>>;

ModuleAnnotationsRead Module(std::string name, std::map<std::string, std::string> simple,
                             std::vector<platform::AnnotationObject> objects = {}) {
  ModuleAnnotationsRead module;
  module.module_name = std::move(name);
  module.ok = true;
  module.annotations.simple = std::move(simple);
  module.annotations.objects = std::move(objects);
  return module;
}

// The lambda holds its own copy of |modules|, so the source stays valid after the argument is
// gone. A nullopt plays a process that cannot be read, an empty vector one without modules.
AnnotationSource Fake(Modules modules) {
  return [modules](NativeHandleValue) { return modules; };
}

TEST(ReadProcessAnnotations, LaterModulesAndObjectsWin_OtherTypesLogged) {
  ModuleAnnotationsRead broken;
  broken.module_name = "broken.so";
  broken.error = "wrong info signature";
  // The failed module sits between two good ones to show that it is logged and passed over without
  // ending the read. "k" is in both good modules, so the later one must win; "s" is both a simple
  // entry and an object of one module, so the object must win.
  const Modules modules = std::vector<ModuleAnnotationsRead>{
      Module("first.so", {{"k", "first"}, {"only", "1"}}),
      broken,
      Module("second.so", {{"k", "second"}, {"s", "simple"}},
             {{"s", 1, std::string("obj\0ect", 7)}, {"bin", 2, "x"}}),
  };
  test::DebugOutputCapture capture;
  const AnnotationMap map = ReadProcessAnnotations(0, Fake(modules));
  // The explicit length 7 keeps the zero byte inside the value; built from the bare literal, the
  // string would end after "obj" and the test would miss a cut at that byte.
  EXPECT_EQ(map, (AnnotationMap{{"k", "second"}, {"only", "1"}, {"s", std::string("obj\0ect", 7)}}));
  EXPECT_EQ(capture.Finish(), (std::vector<std::string>{"[zq_crash] init module failed: broken.so",
                                                       "[zq_crash] ignore annotation type 2, from second.so"}));
}

TEST(ReadProcessAnnotations, UnreadableProcessOrNoModules_Empty) {
  const struct {
    Modules modules;
    const char* message;
  } cases[] = {{std::nullopt, "[zq_crash] init process reader failed"},
               {std::vector<ModuleAnnotationsRead>{}, "[zq_crash] no modules found in process_reader"}};
  for (const auto& c : cases) {
    // A capture for each case keeps the expected output down to that case's single message.
    test::DebugOutputCapture capture;
    EXPECT_TRUE(ReadProcessAnnotations(0, Fake(c.modules)).empty());
    EXPECT_EQ(capture.Finish(), std::vector<std::string>{c.message});
  }
}

TEST(CollectCrashAnnotations, MergeOrder_FixedKeysLast) {
  CrashReporterConfig config;
  config.app_version = "1.2.3";
  config.guid = "configured-guid";
  config.app_name = "App";
  config.electron_version = "30.0.0";
  config.user_id = "";
  config.device_id = "dev";
  config.crash_context = {{"pid", "context-pid"}, {"ver", "context-ver"}, {"extra", "e"}};
  const Modules modules = std::vector<ModuleAnnotationsRead>{
      Module("app", {{"guid", "module-guid"}, {"a", "module"}, {"m", "kept"}})};
  // Of the crash information only a=1 and d="2:3" survive: "b" has no colon, ":x" no key, "c:" no
  // value, and the second "a" comes too late.
  const AnnotationMap map = CollectCrashAnnotations(0, 4321, "", "a:1#b#:x#c:#d:2:3#a:9", config, Fake(modules));
  // "a" shows crash information beating a module's value, and "pid" shows the crash context
  // beating the process id 4321. "ver" and "guid" go the other way: the configured values replace
  // those of the context and the module. The empty process type is reported as "browser", and the
  // empty user id still has its entry.
  const AnnotationMap expected = {
      {"a", "1"},           {"d", "2:3"},          {"m", "kept"},
      {"pid", "context-pid"}, {"extra", "e"},       {"_version", "1.2.3"},
      {"guid", "configured-guid"}, {"_productName", "App"}, {"ptype", "browser"},
      {"process_type", "browser"}, {"osarch", platform::NativeArchitectureName()},
      {"platform", platform::SystemProductName()}, {"ver", "30.0.0"}, {"user_id", ""},
      {"device_id", "dev"}};
  EXPECT_EQ(map, expected);
}

TEST(CollectCrashAnnotations, UnreadableProcess_CrashInfoAndFixedKeys) {
  test::DebugOutputCapture capture;
  const AnnotationMap map =
      CollectCrashAnnotations(0, -5, "renderer", "k:1#k:2", CrashReporterConfig(), Fake(std::nullopt));
  EXPECT_EQ(capture.Finish(), std::vector<std::string>{"[zq_crash] init process reader failed"});
  EXPECT_EQ(map.at("k"), "1");
  // The process id is written as a signed number.
  EXPECT_EQ(map.at("pid"), "-5");
  EXPECT_EQ(map.at("ptype"), "renderer");
  EXPECT_EQ(map.at("process_type"), "renderer");
  EXPECT_EQ(map.size(), 12u);  // k and the eleven fixed keys
}

}  // namespace
}  // namespace zq
