// What the annotation functions publish, read back from this process by the
// reporter's own reader.
#include "zq_crash_annotations.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/crashpad_annotations.h"
#include "zq_crash_client.h"
#include "platform/process.h"
#include "protocol/breadcrumb_ring.h"

namespace {

// The annotations of the module that holds |key| among its simple ones.
zq::platform::ModuleAnnotations ReadOwn(const std::string& key) {
  const auto process = zq::platform::OpenProcessForQuery(static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(process.valid());
  const auto modules = zq::platform::ReadCrashpadAnnotations(process.get());
  EXPECT_TRUE(modules);
  if (!modules) return {};
  for (const auto& module : *modules) {
    EXPECT_TRUE(module.ok) << module.module_name << ": " << module.error;
    if (module.annotations.simple.contains(key)) return module.annotations;
  }
  ADD_FAILURE() << "no module publishes " << key;
  return {};
}

TEST(CrashAnnotationsClient, PublishedInTheReadableLayout) {
  ASSERT_EQ(zq_crash_annotations_set_simple("client-key", "first"), ZQ_CRASH_CLIENT_OK);
  ASSERT_EQ(zq_crash_annotations_set_simple("client-key", "second"), ZQ_CRASH_CLIENT_OK);
  const std::string long_text(300, 'x');
  ASSERT_EQ(zq_crash_annotations_set_simple("long", long_text.c_str()), ZQ_CRASH_CLIENT_OK);
  ASSERT_EQ(zq_crash_annotations_set_string("older", "o", 1), ZQ_CRASH_CLIENT_OK);
  ASSERT_EQ(zq_crash_annotations_set_string("bytes", "a\0b", 3), ZQ_CRASH_CLIENT_OK);
  ASSERT_EQ(zq_crash_annotations_set_string("older", "replaced", 8), ZQ_CRASH_CLIENT_OK);
  EXPECT_EQ(zq_crash_annotations_set_simple("", "v"), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zq_crash_annotations_set_simple("k", nullptr), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zq_crash_annotations_set_string(nullptr, "v", 1), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);

  const auto annotations = ReadOwn("client-key");
  EXPECT_EQ(annotations.simple.at("client-key"), "second");
  EXPECT_EQ(annotations.simple.at("long"), std::string(255, 'x'));
  // The list also holds the breadcrumb ring, published when the library
  // loaded (the oldest object, so the last).
  ASSERT_EQ(annotations.objects.size(), 3u);
  EXPECT_EQ(annotations.objects[0].name, "bytes");  // the newest first
  EXPECT_EQ(annotations.objects[0].value, std::string("a\0b", 3));
  EXPECT_EQ(annotations.objects[1].name, "older");
  EXPECT_EQ(annotations.objects[1].value, "replaced");
  EXPECT_EQ(annotations.objects[1].type, 1);
  EXPECT_EQ(annotations.objects[2].name, zq::protocol::kBreadcrumbAnnotationName);
  EXPECT_EQ(annotations.objects[2].type, zq::protocol::kBreadcrumbAnnotationType);
  EXPECT_EQ(annotations.objects[2].value.size(), sizeof(zq::protocol::BreadcrumbRing));
}

// A pointed annotation shows the caller's bytes while they are pointed at,
// and nothing once unset; nothing is copied.
TEST(CrashAnnotationsClient, PointedStringShowsTheCallersBytes) {
  ASSERT_EQ(zq_crash_annotations_set_simple("point-probe", "1"), ZQ_CRASH_CLIENT_OK);
  std::string stack = "at f (/a.js:1:2)";
  ASSERT_EQ(zq_crash_annotations_point_string("pointed", stack.data(), stack.size()), ZQ_CRASH_CLIENT_OK);
  stack[3] = 'g';  // not copied: the reader sees the change
  const auto value_of = [](const zq::platform::ModuleAnnotations& annotations) -> std::string {
    for (const auto& object : annotations.objects) {
      if (object.name == "pointed") return object.value;
    }
    return "(none)";
  };
  EXPECT_EQ(value_of(ReadOwn("point-probe")), "at g (/a.js:1:2)");
  ASSERT_EQ(zq_crash_annotations_point_string("pointed", nullptr, 0), ZQ_CRASH_CLIENT_OK);
  EXPECT_EQ(value_of(ReadOwn("point-probe")), "(none)");
  EXPECT_EQ(zq_crash_annotations_point_string("", "v", 1), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zq_crash_annotations_point_string("pointed", nullptr, 1), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
}

// Install's product name and version become the annotations that crash
// servers file reports by.
TEST(CrashAnnotationsClient, InstallPublishesProductAndVersion) {
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  options.product_name = "Annotated App";
  options.version = "4.5.6-beta";
  ASSERT_EQ(zq_crash_annotations_set_simple("install-probe", "1"), ZQ_CRASH_CLIENT_OK);
  ASSERT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_OK);
  EXPECT_EQ(zq_crash_client_uninstall(), ZQ_CRASH_CLIENT_OK);
  std::map<std::string, std::string> strings;
  for (const auto& object : ReadOwn("install-probe").objects) strings.emplace(object.name, object.value);
  EXPECT_EQ(strings["prod"], "Annotated App");
  EXPECT_EQ(strings["ver"], "4.5.6-beta");
  EXPECT_EQ(strings["app_version"], "4.5.6-beta");
}

}  // namespace
