/*
 * Fills the settings structs behind the global and the instance builder. Each setter passes its
 * pointer through CopyText, so the builder owns its text and a null clears the field, and then
 * returns the builder for chaining. The debug switch belongs to no builder: it is one flag for the
 * process.
 */
#include "quarlin/env_builders.h"

#include <atomic>

namespace quarlin {
namespace {

// Atomic, so that SetIsDebug on one thread and IsDebug on another need no lock.
std::atomic<bool> g_is_debug{false};

}  // namespace

void QuarlinGlobalEnvBuilderBase::SetIsDebug(bool is_debug) { g_is_debug = is_debug; }

namespace internal {

bool IsDebug() { return g_is_debug; }

std::string CopyText(const char* text) { return text == nullptr ? std::string() : text; }

GlobalEnvBuilder& GlobalEnvBuilder::SetRootPathName(const char* root_path) {
  settings_.root_path = CopyText(root_path);
  return *this;
}

GlobalEnvBuilder& GlobalEnvBuilder::SetChannel(const char* channel) {
  settings_.channel = CopyText(channel);
  return *this;
}

GlobalEnvBuilder& GlobalEnvBuilder::SetDid(const char* device_id) {
  settings_.device_id = CopyText(device_id);
  return *this;
}

GlobalEnvBuilder& GlobalEnvBuilder::SetUid(const char* user_id) {
  settings_.user_id = CopyText(user_id);
  return *this;
}

GlobalEnvBuilder& GlobalEnvBuilder::SetAppVersion(const char* app_version) {
  settings_.app_version = CopyText(app_version);
  return *this;
}

GlobalEnvBuilder& GlobalEnvBuilder::SetHost(const char* host) {
  settings_.host = CopyText(host);
  return *this;
}

EnvBuilder& EnvBuilder::SetProcessName(const char* process_name) {
  settings_.process_name = CopyText(process_name);
  return *this;
}

}  // namespace internal
}  // namespace quarlin
