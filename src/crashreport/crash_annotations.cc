/*
 * Merges annotations from several sources into one map, where the order of writing decides which
 * value stays. CollectCrashAnnotations starts from what ReadProcessAnnotations gathers from the
 * process's modules and then writes the crash information and the configured values over it.
 * Moving a block therefore changes which source wins for a key that both have.
 */
#include "crashreport/crash_annotations.h"

#include "base/utf8.h"
#include "crashreport/breadcrumb_ring_reader.h"
#include "protocol/breadcrumb_ring.h"
#include "log/logging.h"
#include "platform/system_info.h"

namespace zq {

AnnotationMap ReadProcessAnnotations(NativeHandleValue process, const AnnotationSource& source) {
  AnnotationMap map;
  const auto modules = source(process);
  // The empty map is no error for CollectCrashAnnotations, which goes on and adds its own keys.
  if (!modules) {
    PrintMessage("[zq_crash] init process reader failed");
    return map;
  }
  if (modules->empty()) {
    PrintMessage("[zq_crash] no modules found in process_reader");
    return map;
  }
  for (const platform::ModuleAnnotationsRead& module : *modules) {
    const std::string name = SanitizeUtf8(module.module_name);
    // One module that cannot be read does not cost the annotations of the others.
    if (!module.ok) {
      PrintMessage("[zq_crash] init module failed: %s", name.c_str());
      continue;
    }
    for (const auto& [key, value] : module.annotations.simple) map[key] = value;
    for (const platform::AnnotationObject& object : module.annotations.objects) {
      if (object.type == platform::kStringAnnotationType) {
        map[object.name] = object.value;
      } else if (object.type == protocol::kBreadcrumbAnnotationType) {
        // The value here is the ring's raw bytes, not text, so it goes through the reader, which
        // writes under its own keys and not under object.name.
        AddBreadcrumbAnnotations(object.value, name, &map);
      } else {
        PrintMessage("[zq_crash] ignore annotation type %d, from %s", object.type, name.c_str());
      }
    }
  }
  return map;
}

AnnotationMap CollectCrashAnnotations(NativeHandleValue process, std::int32_t process_id,
                                      const std::string& process_type, const std::string& crash_info,
                                      const CrashReporterConfig& config,
                                      const AnnotationSource& source) {
  AnnotationMap map = ReadProcessAnnotations(process, source);
  if (!crash_info.empty()) {
    for (const auto& [key, value] : ParseCrashInfo(crash_info)) map[key] = value;
  }
  map["pid"] = std::to_string(process_id);
  // Comes after "pid", so the configured context can replace it, but before the keys below, which
  // it cannot.
  for (const auto& [key, value] : config.crash_context) map[key] = value;
  map["_version"] = config.app_version;
  map["guid"] = config.guid;
  map["_productName"] = config.app_name;
  // An empty type is reported as "browser", and the same value goes under both keys.
  const std::string type = process_type.empty() ? "browser" : process_type;
  map["ptype"] = type;
  map["process_type"] = type;
  map["osarch"] = platform::NativeArchitectureName();
  map["platform"] = platform::SystemProductName();
  map["ver"] = config.electron_version;
  map["user_id"] = config.user_id;
  map["device_id"] = config.device_id;
  return map;
}

}  // namespace zq
