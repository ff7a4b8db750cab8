/*
 * Sends the analytics events of a handled crash. SendReporterEvents builds one client, which lives
 * for that call, and passes it through |holder| to the functions that send.
 */
#include "crashreport/reporter_events.h"

#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "log/logging.h"

namespace zq {

std::uint64_t EventDeviceId(std::string_view text) {
  const std::int64_t widened = ParseDecimalPrefix(text);
  // A negative id wraps: "-1" becomes 18446744073709551615.
  return static_cast<std::uint64_t>(widened);
}

bool IsStartErrorAge(std::optional<std::int64_t> process_age) {
  // An unknown age is not a start error; 29999999 still counts, 30000000 does not.
  return process_age.has_value() && *process_age <= kStartErrorAgeLimit;
}

void CreateEventReporter(const CrashReporterConfig& config, std::unique_ptr<RukReporter>* holder) {
  PrintMessage("wex host: %s", config.wex_host.c_str());
  *holder = std::make_unique<RukReporter>(config.wex_host);
  RukReporter& reporter = **holder;
  reporter.SetHeader(config.app_channel, std::to_string(config.wex_app_id), config.app_name,
                     config.app_version);
  reporter.SetCustom(config.guid);
  reporter.SetUser(EventDeviceId(config.wex_device_id), config.wex_user_id,
                   config.wex_user_unique_id);
}

bool ReportCrashEvent(std::unique_ptr<RukReporter>* holder, const std::string& process_type) {
  // An empty holder short-circuits to false, so it takes the same message path as a failed send.
  const bool sent = *holder != nullptr &&
                    (*holder)->ReportEvent(kCrashEventName, {{"process_type", process_type}});
  if (!sent) PrintMessage("fail to report event to wex");
  return sent;
}

bool ReportStartErrorEvent(std::unique_ptr<RukReporter>* holder) {
  return *holder != nullptr && (*holder)->ReportEvent(kStartErrorEventName, {{"error_type", "crash"}});
}

void SendReporterEvents(const CrashReporterConfig& config, const CrashContext& context) {
  if (config.wex_host.empty()) return;
  std::unique_ptr<RukReporter> reporter;
  CreateEventReporter(config, &reporter);
  // The result is not used: a failed crash event does not hold back the start-error event.
  ReportCrashEvent(&reporter, context.process_type);
  if (IsStartErrorAge(context.process_age)) ReportStartErrorEvent(&reporter);
}

}  // namespace zq
