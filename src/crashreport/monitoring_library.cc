/*
 * Binds the quarlin library at run time: it finds the shared library, looks up seven functions by
 * symbol name and keeps their addresses in a table of typed pointers. LoadMonitoringLibrary runs
 * Load once and keeps the outcome, success or failure, in a function-local static. Load passes
 * each name to Resolve, and a caller gets the table only when every slot was filled. The quarlin
 * functions are named here only inside decltype, so this code does not need them at link time.
 */
#include "crashreport/monitoring_library.h"

#include <type_traits>

#include "platform/loaded_library.h"

namespace zq {
namespace {

// The exported functions are C++ functions of namespace quarlin: their
// symbols are their mangled names (the Itanium C++ ABI, which GCC follows
// on Linux and on mingw-w64). std::int64_t is "long" on Linux and "long
// long" on Windows, which the names encode as "l" and "x".
constexpr bool kInt64IsLong = std::is_same_v<std::int64_t, long>;
// In these names a number gives the length of the identifier after it: 7 for quarlin, 20 for
// CreateQuarlinWrapper; the final "v" means no parameters. The compiler does not compare these
// strings with the header, so a renamed function or a changed parameter type needs a new string
// too.
constexpr const char* kCreateWrapper = "_ZN7quarlin20CreateQuarlinWrapperEv";
constexpr const char* kDestroyWrapper = "_ZN7quarlin21DestroyQuarlinWrapperEPPNS_18QuarlinWrapperBaseE";
constexpr const char* kCreateGlobalEnvBuilder = kInt64IsLong
                                                    ? "_ZN7quarlin29CreateQuarlinGlobalEnvBuilderEl"
                                                    : "_ZN7quarlin29CreateQuarlinGlobalEnvBuilderEx";
constexpr const char* kDestroyGlobalEnvBuilder =
    "_ZN7quarlin30DestroyQuarlinGlobalEnvBuilderEPPNS_27QuarlinGlobalEnvBuilderBaseE";
constexpr const char* kCreateEnvBuilder = kInt64IsLong ? "_ZN7quarlin23CreateQuarlinEnvBuilderElPKc"
                                                       : "_ZN7quarlin23CreateQuarlinEnvBuilderExPKc";
constexpr const char* kDestroyEnvBuilder =
    "_ZN7quarlin24DestroyQuarlinEnvBuilderEPPNS_21QuarlinEnvBuilderBaseE";
constexpr const char* kSetIsDebug = "_ZN7quarlin27QuarlinGlobalEnvBuilderBase10SetIsDebugEb";

// The table's types are the header's.
static_assert(std::is_same_v<decltype(&quarlin::CreateQuarlinWrapper),
                             decltype(QuarlinEntryPoints::create_wrapper)>);
static_assert(std::is_same_v<decltype(&quarlin::DestroyQuarlinWrapper),
                             decltype(QuarlinEntryPoints::destroy_wrapper)>);
static_assert(std::is_same_v<decltype(&quarlin::CreateQuarlinGlobalEnvBuilder),
                             decltype(QuarlinEntryPoints::create_global_env_builder)>);
static_assert(std::is_same_v<decltype(&quarlin::DestroyQuarlinGlobalEnvBuilder),
                             decltype(QuarlinEntryPoints::destroy_global_env_builder)>);
static_assert(std::is_same_v<decltype(&quarlin::CreateQuarlinEnvBuilder),
                             decltype(QuarlinEntryPoints::create_env_builder)>);
static_assert(std::is_same_v<decltype(&quarlin::DestroyQuarlinEnvBuilder),
                             decltype(QuarlinEntryPoints::destroy_env_builder)>);
// This holds only while SetIsDebug is a static member; a non-static one would have a
// pointer-to-member type, which does not fit the table's plain function pointer.
static_assert(std::is_same_v<decltype(&quarlin::QuarlinGlobalEnvBuilderBase::SetIsDebug),
                             decltype(QuarlinEntryPoints::set_is_debug)>);

// |functions| may be partly filled when |loaded| is false, so the table must not be handed out
// without checking the flag. |path| is set as soon as the library is open, even if a function is
// then missing.
struct LoadResult {
  QuarlinEntryPoints functions;
  bool loaded = false;
  std::string error;
  std::string path;
};

// Resolves |name| into |slot|; false, with the reason, when it is missing.
template <typename Function>
bool Resolve(const platform::RuntimeLibrary& library, const char* name, Function* slot,
             std::string* error) {
  *slot = reinterpret_cast<Function>(platform::LibraryFunction(library, name));
  if (*slot == nullptr) *error = library.path + " has no " + name;
  return *slot != nullptr;
}

LoadResult Load() {
  LoadResult result;
  const std::optional<platform::RuntimeLibrary> library =
      platform::LoadLibraryBesideExecutable(kMonitoringLibraryStem, &result.error);
  if (!library) return result;
  result.path = library->path;
  QuarlinEntryPoints& f = result.functions;
  std::string& error = result.error;
  // The && chain stops at the first missing function, so |error| names that one and the slots
  // after it stay null.
  result.loaded = Resolve(*library, kCreateWrapper, &f.create_wrapper, &error) &&
                  Resolve(*library, kDestroyWrapper, &f.destroy_wrapper, &error) &&
                  Resolve(*library, kCreateGlobalEnvBuilder, &f.create_global_env_builder, &error) &&
                  Resolve(*library, kDestroyGlobalEnvBuilder, &f.destroy_global_env_builder, &error) &&
                  Resolve(*library, kCreateEnvBuilder, &f.create_env_builder, &error) &&
                  Resolve(*library, kDestroyEnvBuilder, &f.destroy_env_builder, &error) &&
                  Resolve(*library, kSetIsDebug, &f.set_is_debug, &error);
  return result;
}

}  // namespace

const QuarlinEntryPoints* LoadMonitoringLibrary(std::string* error, std::string* path) {
  // The language runs this initializer once, even with concurrent first calls. A failure is kept
  // as well: a library put in place later is not seen until the process restarts.
  static const LoadResult result = Load();
  if (!result.loaded && error != nullptr) *error = result.error;
  if (path != nullptr) *path = result.path;
  // Points into the static result, so the caller must not free it.
  return result.loaded ? &result.functions : nullptr;
}

}  // namespace zq
