// The record of the crash being handled, its loading from the environment
// and the crashed process, and the crash information text.
#ifndef ZQ_CRASHREPORT_CRASH_CONTEXT_H_
#define ZQ_CRASHREPORT_CRASH_CONTEXT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dump_comment/annotation_map.h"
#include "platform/platform_native.h"

namespace zq {

// Everything the reporter knows about the crash it handles. Texts are UTF-8.
struct CrashContext {
  std::int32_t app_id = 0;
  std::string app_name;
  std::string app_version;
  std::string device_id;
  std::string user_id;
  std::string crash_info;        // "key:value#key:value#..."
  std::string executable_name;   // base name of the crashed executable
  std::string executable_path;   // its full path
  std::optional<std::int64_t> process_age;  // microseconds since its creation
  std::string process_type;      // empty for the application's main process
  AnnotationMap annotations;
};

// Environment variables the application sets for the reporter.
inline constexpr const char* kAppIdVariable = "crash_report_app_id";
inline constexpr const char* kAppNameVariable = "crash_report_app_name";
inline constexpr const char* kAppVersionVariable = "crash_report_app_version";
inline constexpr const char* kDeviceIdVariable = "crash_report_device_id";
inline constexpr const char* kUserIdVariable = "crash_report_user_id";
inline constexpr const char* kCrashInfoVariable = "crash_report_crash_info";
// Longest values taken, in UTF-16 characters; longer ones count as empty.
inline constexpr std::size_t kIdentityVariableLimit = 259;
inline constexpr std::size_t kCrashInfoVariableLimit = 15999;

// The value of environment variable |name| when it is set, not empty and at
// most |limit| UTF-16 characters long (invalid UTF-8 replaced); else empty.
std::string ReadLimitedVariable(const char* name, std::size_t limit);

// The application name from "crash_report_app_name", cleaned to one path
// component (CleanPathComponent); empty when nothing usable is left.
std::string ReadApplicationName();

// The decimal value at the start of |text| as the C library's atoi reads it
// (leading white space, optional sign, digits), saturated to 32 bits.
std::int32_t ParseDecimalPrefix(std::string_view text);

// Fills the identity and crash information from the environment and the
// executable's name, path and age from |process|; writes one message.
void LoadCrashContext(NativeHandleValue process, CrashContext* context);

// Crash information text to map: pieces split at "#", key before the first
// ":", value after it; pieces without ":" or with an empty key or value are
// dropped; the first occurrence of a key wins.
std::map<std::string, std::string> ParseCrashInfo(std::string_view text);

// Map to crash information text: "key:value#" for every entry with a
// non-empty key and value, in key order.
std::string FormatCrashInfo(const std::map<std::string, std::string>& map);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_CRASH_CONTEXT_H_
