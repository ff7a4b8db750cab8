// The library's exported functions: creation and destruction of the wrapper
// and the builders. Nothing escapes as an exception.
#include "quarlin/quarlin.h"

#include <new>

#include "quarlin/env_builders.h"
#include "quarlin/wrapper.h"

namespace quarlin {

QuarlinWrapperBase* CreateQuarlinWrapper() {
  try {
    // The try block covers both the allocation and an exception from the constructor.
    return new internal::Wrapper();
  } catch (...) {
    return nullptr;
  }
}

void DestroyQuarlinWrapper(QuarlinWrapperBase** wrapper) {
  if (wrapper == nullptr) return;
  // The interface's destructor is protected, so the delete goes through the concrete type. The
  // cast holds only for an object from CreateQuarlinWrapper.
  delete static_cast<internal::Wrapper*>(*wrapper);
  *wrapper = nullptr;
}

QuarlinGlobalEnvBuilderBase* CreateQuarlinGlobalEnvBuilder(std::int64_t app_id) {
  // Only the allocation can fail here, as the constructor just stores a number, so nothrow is
  // enough.
  return new (std::nothrow) internal::GlobalEnvBuilder(app_id);
}

void DestroyQuarlinGlobalEnvBuilder(QuarlinGlobalEnvBuilderBase** builder) {
  if (builder == nullptr) return;
  delete static_cast<internal::GlobalEnvBuilder*>(*builder);
  *builder = nullptr;
}

QuarlinEnvBuilderBase* CreateQuarlinEnvBuilder(std::int64_t app_id, const char* instance_name) {
  try {
    // The constructor copies the name and may throw, which nothrow would not catch.
    return new internal::EnvBuilder(app_id, instance_name);
  } catch (...) {
    return nullptr;
  }
}

void DestroyQuarlinEnvBuilder(QuarlinEnvBuilderBase** builder) {
  if (builder == nullptr) return;
  delete static_cast<internal::EnvBuilder*>(*builder);
  *builder = nullptr;
}

}  // namespace quarlin
