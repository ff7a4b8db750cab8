/*
 * Gives callers blocking uploads on top of a library that answers through callbacks. A crash runs
 * through Init, which creates the wrapper and applies the settings, then the context pairs, then
 * the upload of the dump. An upload passes the bridge's own address to the library and sleeps on
 * the completion event, which the report methods signal after storing the success flag. A null
 * wrapper means not initialised, and the context and upload calls then return before reaching the
 * library.
 */
#include "crashreport/monitoring_bridge.h"

#include <chrono>

#include "log/logging.h"

namespace zq {

MonitoringBridge::MonitoringBridge(const QuarlinEntryPoints& library, std::uint32_t upload_wait_ms)
    : library_(library), upload_wait_ms_(upload_wait_ms) {
  // The size is that of the base class, since the library sees the request record and not the
  // members the bridge adds.
  size = sizeof(CrashUploadRequest);
  padding = 0;
  dump_path = nullptr;
  crash_time = 0;
  process_name = nullptr;
  app_version = nullptr;
  for (auto& field : reserved) field = 0;
}

MonitoringBridge::~MonitoringBridge() { Shutdown(); }

bool MonitoringBridge::Init(std::int32_t app_id, const std::string& process_name,
                            const std::string& device_id, const std::string& user_id,
                            const std::string& app_version, const CrashReporterConfig& config) {
  PrintMessage("[zq_crash] app %d crash", app_id);
  // Entry points given to the constructor or kept from an earlier load skip the loading.
  if (library_.create_wrapper == nullptr) {
    std::string error;
    const QuarlinEntryPoints* loaded = LoadMonitoringLibrary(&error);
    if (loaded == nullptr) {
      PrintMessage("[zq_crash] monitoring library not loaded, the crash goes on without it: %s",
                   error.c_str());
      return false;
    }
    library_ = *loaded;
  }
  process_name_ = process_name;
  app_version_ = app_version;
  completion_.Open();
  wrapper_ = library_.create_wrapper();
  if (wrapper_ == nullptr) {
    completion_.Close();
    return false;
  }
  quarlin::QuarlinGlobalEnvBuilderBase* global = library_.create_global_env_builder(app_id);
  if (global == nullptr) {
    // The wrapper exists by now, so Shutdown must destroy it as well as close the event.
    Shutdown();
    return false;
  }
  library_.set_is_debug(config.debug);
  global->SetRootPathName(config.dump_dir.c_str())
      .SetChannel(config.app_channel.c_str())
      .SetDid(device_id.c_str())
      .SetUid(user_id.c_str())
      .SetAppVersion(app_version_.c_str())
      .SetHost(config.host.c_str());
  wrapper_->InitGlobalEnv(*global);
  library_.destroy_global_env_builder(&global);
  quarlin::QuarlinEnvBuilderBase* instance =
      library_.create_env_builder(app_id, kMonitoringInstanceName);
  if (instance == nullptr) {
    Shutdown();
    return false;
  }
  instance->SetProcessName(process_name_.c_str());
  wrapper_->InitInstanceEnv(*instance);
  library_.destroy_env_builder(&instance);
  return true;
}

void MonitoringBridge::AddCrashContext(const std::string& key, const std::string& value) {
  if (wrapper_ == nullptr || key.empty() || value.empty()) return;
  wrapper_->AddCrashContext(key.c_str(), value.c_str());
}

bool MonitoringBridge::UploadCrashFile(const std::string& path) {
  if (wrapper_ == nullptr) return false;
  PrintMessage("[zq_crash] %s begin process, appver=%s", path.c_str(), app_version_.c_str());
  dump_path = path.c_str();
  crash_time = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // These point into members rather than arguments, so they stay valid after the call returns.
  process_name = process_name_.c_str();
  app_version = app_version_.c_str();
  wrapper_->UploadCrashFile(this);
  completion_.Wait(upload_wait_ms_);
  dump_path = nullptr;  // the caller's text; the library keeps its own copy
  return result_;
}

bool MonitoringBridge::UploadFile(const std::string& path) {
  if (wrapper_ == nullptr) return false;
  // The reset comes before the library call, because a report may arrive inside that call and a
  // later reset would erase it.
  result_ = false;
  completion_.Reset();
  wrapper_->UploadFile(path.c_str(), static_cast<const UploadFileCallback*>(this));
  completion_.Wait(upload_wait_ms_);
  return result_;
}

void MonitoringBridge::Shutdown() {
  completion_.Close();
  if (wrapper_ != nullptr) library_.destroy_wrapper(&wrapper_);
  // Clearing the pointer makes a second Shutdown, or the destructor after one, skip the
  // destruction.
  wrapper_ = nullptr;
}

void MonitoringBridge::OnCrashFileProcessed(const char* text, bool success) const {
  PrintMessage("[zq_crash] %s process %d", text == nullptr ? "" : text, success ? 1 : 0);
  // The flag is stored before the event is set, so a woken waiter reads the value of this report.
  result_ = success;
  completion_.Set();
}

void MonitoringBridge::OnFileUploaded(bool success) const {
  result_ = success;
  completion_.Set();
}

MonitoringBridge& GlobalMonitoringBridge() {
  static MonitoringBridge bridge;
  return bridge;
}

void ReportCrashToMonitoring(const std::string& dump_path, MonitoringBridge* bridge,
                             const CrashContext& context, const CrashReporterConfig& config) {
  std::string process_name = context.executable_name;
  // An executable "demo" with process type "gpu-process" is reported as "demo.gpu-process".
  if (!context.process_type.empty()) process_name += "." + context.process_type;
  if (!bridge->Init(context.app_id, process_name, context.device_id, context.user_id,
                    context.app_version, config)) {
    return;
  }
  if (!context.crash_info.empty()) {
    for (const auto& [key, value] : ParseCrashInfo(context.crash_info)) {
      bridge->AddCrashContext(key, value);
    }
  }
  // An empty guid is dropped inside AddCrashContext, so no check is needed here.
  bridge->AddCrashContext("guid", config.guid);
  for (const auto& [key, value] : config.crash_context) bridge->AddCrashContext(key, value);
  bridge->UploadCrashFile(dump_path);
}

}  // namespace zq
