// The Crashpad annotations that the modules of another process publish.
#ifndef ZQ_PLATFORM_CRASHPAD_ANNOTATIONS_H_
#define ZQ_PLATFORM_CRASHPAD_ANNOTATIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "platform/crashpad_info_parser.h"
#include "platform/platform_native.h"

namespace zq::platform {

// One module of the process and what reading its annotations gave.
struct ModuleAnnotationsRead {
  std::string module_name;      // UTF-8
  bool ok = false;              // false: the module's record could not be read
  std::string error;            // why, when not ok
  ModuleAnnotations annotations;  // empty for a module without a record
};

// The modules of |process| in the platform's order with their annotations;
// nullopt when the process's module list cannot be taken. Windows: the
// module list and each image's "CPADinfo" section. Linux: /proc/<pid>/maps
// and each mapped ELF image's "Crashpad" INFO note. Does not log.
std::optional<std::vector<ModuleAnnotationsRead>> ReadCrashpadAnnotations(NativeHandleValue process);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_CRASHPAD_ANNOTATIONS_H_
