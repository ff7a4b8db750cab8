// The monitoring library's free functions, loaded when the crash is first
// handed to the library rather than when the reporter starts: a missing or
// broken library costs the monitoring step only, never the crash.
#ifndef ZQ_CRASHREPORT_MONITORING_LIBRARY_H_
#define ZQ_CRASHREPORT_MONITORING_LIBRARY_H_

#include <cstdint>
#include <string>

#include "quarlin/quarlin.h"

namespace zq {

// The library's free functions as the bridge calls them. All null by
// default: the bridge then loads the library (LoadMonitoringLibrary) when
// it first needs it; tests put a double in their place.
struct QuarlinEntryPoints {
  quarlin::QuarlinWrapperBase* (*create_wrapper)() = nullptr;
  void (*destroy_wrapper)(quarlin::QuarlinWrapperBase**) = nullptr;
  quarlin::QuarlinGlobalEnvBuilderBase* (*create_global_env_builder)(std::int64_t) = nullptr;
  void (*destroy_global_env_builder)(quarlin::QuarlinGlobalEnvBuilderBase**) = nullptr;
  quarlin::QuarlinEnvBuilderBase* (*create_env_builder)(std::int64_t, const char*) = nullptr;
  void (*destroy_env_builder)(quarlin::QuarlinEnvBuilderBase**) = nullptr;
  void (*set_is_debug)(bool) = nullptr;
};

// The library's file name stem: libquarlin.so, quarlin.dll.
inline constexpr const char* kMonitoringLibraryStem = "quarlin";

// The monitoring library's functions. The first call loads the library
// from the reporter's folder (Linux: else ../lib beside it) and resolves
// every function; later calls return the same table. nullptr when it cannot
// be loaded or lacks a function; then |error|, when given, says why (every
// later call too). |path|, when given, receives the library's file.
const QuarlinEntryPoints* LoadMonitoringLibrary(std::string* error = nullptr,
                                                std::string* path = nullptr);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_MONITORING_LIBRARY_H_
