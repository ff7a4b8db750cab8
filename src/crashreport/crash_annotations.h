// The crash's annotations: those that the crashed process's modules
// publish, the crash information, the configuration's identities and two
// facts about the machine, merged into one map.
#ifndef ZQ_CRASHREPORT_CRASH_ANNOTATIONS_H_
#define ZQ_CRASHREPORT_CRASH_ANNOTATIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "platform/crashpad_annotations.h"

namespace zq {

// Where the modules' annotations come from: the platform's reader, or a
// fake in tests. nullopt: the process cannot be read.
using AnnotationSource =
    std::function<std::optional<std::vector<platform::ModuleAnnotationsRead>>(NativeHandleValue)>;

// The annotations of all modules of |process|: later modules replace earlier
// ones, and within a module string annotation objects replace simple ones.
// Writes a message for an unreadable process, an empty module list, each
// module that cannot be read and each annotation of a type other than 1.
AnnotationMap ReadProcessAnnotations(NativeHandleValue process,
                                     const AnnotationSource& source = platform::ReadCrashpadAnnotations);

// The process annotations, then the pieces of |crash_info|, then the fixed
// keys ("pid", the configured crash_context, "_version", "guid",
// "_productName", "ptype", "process_type", "osarch", "platform", "ver",
// "user_id", "device_id"), each replacing what was there. Never empty.
AnnotationMap CollectCrashAnnotations(NativeHandleValue process, std::int32_t process_id,
                                      const std::string& process_type, const std::string& crash_info,
                                      const CrashReporterConfig& config,
                                      const AnnotationSource& source = platform::ReadCrashpadAnnotations);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_CRASH_ANNOTATIONS_H_
