// The only way to the monitoring library: the process-wide bridge that turns
// the library's asynchronous uploads into blocking calls, and the hand-off of
// a crash dump to it.
#ifndef ZQ_CRASHREPORT_MONITORING_BRIDGE_H_
#define ZQ_CRASHREPORT_MONITORING_BRIDGE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/manual_reset_event.h"
#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "crashreport/monitoring_library.h"
#include "quarlin/quarlin.h"

namespace zq {

using CrashUploadRequest = quarlin::QuarlinWrapperBase::CrashUploadRequest;
using UploadFileCallback = quarlin::QuarlinWrapperBase::UploadFileCallback;

// Instance name under which the reporter registers with the library.
inline constexpr const char* kMonitoringInstanceName = "zq_crash_reporter";

// The bridge is the crash upload request itself (first base: its address is
// the request's) and the file upload callback (second base). Every operation
// runs on the main thread; only the two completion methods are called by the
// library, possibly from a thread of its own.
class MonitoringBridge final : public CrashUploadRequest, public UploadFileCallback {
 public:
  // Longest wait for the library's report of one upload.
  static constexpr std::uint32_t kUploadWaitMs = 180000;

  // Not initialised; the request's size field is 80 and its other fields 0.
  // With |library| left null, the monitoring library is loaded by the first
  // Init.
  explicit MonitoringBridge(const QuarlinEntryPoints& library = QuarlinEntryPoints(),
                            std::uint32_t upload_wait_ms = kUploadWaitMs);
  // Shutdown().
  ~MonitoringBridge() override;
  MonitoringBridge(const MonitoringBridge&) = delete;
  MonitoringBridge& operator=(const MonitoringBridge&) = delete;

  // Writes "[zq_crash] app %d crash", loads the library when it has no
  // entry points yet, then creates the completion event, the library's
  // wrapper and its global and instance settings (application id |app_id|,
  // root path "dump_dir", channel "app_channel", host "host" and debug
  // switch "debug" of |config|). True when initialised; false, with
  // everything created undone, when the library cannot be loaded (one
  // message says why) or refused one of its objects (no further message).
  bool Init(std::int32_t app_id, const std::string& process_name, const std::string& device_id,
            const std::string& user_id, const std::string& app_version,
            const CrashReporterConfig& config);

  // Passes one crash context pair to the library; does nothing when not
  // initialised or when |key| or |value| is empty.
  void AddCrashContext(const std::string& key, const std::string& value);

  // Hands the dump at |dump_path| (UTF-8) to the library and waits for its
  // report, at most the upload wait; writes "[zq_crash] %s begin process,
  // appver=%s". Returns the last reported success flag (the event and the
  // flag are not reset first); false at once when not initialised.
  bool UploadCrashFile(const std::string& dump_path);

  // Resets the flag and the event, hands the file at |path| (UTF-8) to the
  // library and waits for its report, at most the upload wait. Returns the
  // reported success flag, false when none arrived; false at once, without a
  // call into the library, when not initialised.
  bool UploadFile(const std::string& path);

  // Closes the event and destroys the wrapper; then the bridge is not
  // initialised. A second call does nothing.
  void Shutdown();

  // The library's report of the crash upload: writes "[zq_crash] %s process
  // %d" (|text|, |success| as 0 or 1), stores the flag and signals the event
  // if it is open.
  void OnCrashFileProcessed(const char* text, bool success) const override;
  // The library's report of a file upload: stores the flag and signals the
  // event if it is open.
  void OnFileUploaded(bool success) const override;

  bool initialized() const { return wrapper_ != nullptr; }

 private:
  QuarlinEntryPoints library_;
  const std::uint32_t upload_wait_ms_;
  std::string process_name_;
  std::string app_version_;
  // Written by the library's reports; read after a wait has returned.
  mutable ManualResetEvent completion_;
  mutable std::atomic<bool> result_{false};
  quarlin::QuarlinWrapperBase* wrapper_ = nullptr;
};

// The process-wide bridge, alive until the process ends.
MonitoringBridge& GlobalMonitoringBridge();

// Hands the dump at |dump_path| (UTF-8, not empty) to the monitoring library:
// initialises |bridge| with the crash's identity in |context| (process name:
// executable name, then "." and the process type when there is one), passes
// the crash information pairs, "guid" and the configured "crash_context"
// pairs of |config|, in that order, and uploads the dump. Stops after a
// failed Init.
void ReportCrashToMonitoring(const std::string& dump_path, MonitoringBridge* bridge,
                             const CrashContext& context, const CrashReporterConfig& config);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_MONITORING_BRIDGE_H_
