// The library's builders of global and instance settings, and the settings
// they hold.
#ifndef QUARLIN_ENV_BUILDERS_H_
#define QUARLIN_ENV_BUILDERS_H_

#include <cstdint>
#include <string>

#include "quarlin/quarlin.h"

namespace quarlin::internal {

// Settings shared by every instance of an application.
struct GlobalSettings {
  std::int64_t app_id = 0;
  std::string root_path;
  std::string channel;
  std::string device_id;
  std::string user_id;
  std::string app_version;
  std::string host;
};

// Settings of one instance.
struct InstanceSettings {
  std::int64_t app_id = 0;
  std::string name;
  std::string process_name;
};

// The debug switch set by QuarlinGlobalEnvBuilderBase::SetIsDebug.
bool IsDebug();

// A copy of |text|; null gives an empty text.
std::string CopyText(const char* text);

class GlobalEnvBuilder final : public QuarlinGlobalEnvBuilderBase {
 public:
  explicit GlobalEnvBuilder(std::int64_t app_id) { settings_.app_id = app_id; }
  ~GlobalEnvBuilder() override = default;

  GlobalEnvBuilder& SetRootPathName(const char* root_path) override;
  GlobalEnvBuilder& SetChannel(const char* channel) override;
  GlobalEnvBuilder& SetDid(const char* device_id) override;
  GlobalEnvBuilder& SetUid(const char* user_id) override;
  GlobalEnvBuilder& SetAppVersion(const char* app_version) override;
  GlobalEnvBuilder& SetHost(const char* host) override;

  const GlobalSettings& settings() const { return settings_; }

 private:
  GlobalSettings settings_;
};

class EnvBuilder final : public QuarlinEnvBuilderBase {
 public:
  EnvBuilder(std::int64_t app_id, const char* name) {
    settings_.app_id = app_id;
    settings_.name = CopyText(name);
  }
  ~EnvBuilder() override = default;

  EnvBuilder& SetProcessName(const char* process_name) override;

  const InstanceSettings& settings() const { return settings_; }

 private:
  InstanceSettings settings_;
};

}  // namespace quarlin::internal

#endif  // QUARLIN_ENV_BUILDERS_H_
