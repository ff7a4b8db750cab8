// The reporter's analytics events: a crash event for every handled crash
// and a start-error event when the crashed process died soon after its start.
#ifndef ZQ_CRASHREPORT_REPORTER_EVENTS_H_
#define ZQ_CRASHREPORT_REPORTER_EVENTS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_shell/data_reporter/ruk_reporter.h"

namespace zq {

struct CrashContext;
struct CrashReporterConfig;

inline constexpr const char* kCrashEventName = "zq_crash_reporter_crash";
inline constexpr const char* kStartErrorEventName = "pc_start_error";
// Longest age, in microseconds, of a crashed process whose crash counts as
// a failed start (just under 30 seconds).
inline constexpr std::int64_t kStartErrorAgeLimit = 29999999;

// The "wex_device_id" text as the service's unsigned 64-bit device id: read
// as a signed 32-bit decimal (white space, sign, digits; no digits give 0;
// saturated at the 32-bit limits), widened with its sign, taken modulo 2^64.
std::uint64_t EventDeviceId(std::string_view text);

// True when |process_age| (microseconds) is known and at most
// kStartErrorAgeLimit; a negative age counts as within.
bool IsStartErrorAge(std::optional<std::int64_t> process_age);

// Writes "wex host: <wex_host>", replaces the client in |holder| with a new
// one for that host and fills its header, custom and user sections from
// |config|. Never fails.
void CreateEventReporter(const CrashReporterConfig& config, std::unique_ptr<RukReporter>* holder);

// Sends "zq_crash_reporter_crash" with {"process_type": |process_type|}.
// False, with "fail to report event to wex" written, when the event was
// refused, failed, or |holder| holds no client.
bool ReportCrashEvent(std::unique_ptr<RukReporter>* holder, const std::string& process_type);

// Sends "pc_start_error" with {"error_type": "crash"}; silent on failure.
bool ReportStartErrorEvent(std::unique_ptr<RukReporter>* holder);

// The event step of a crash-handling run: nothing when "wex_host" is empty;
// otherwise a client, the crash event with the context's process type and,
// for a process age within the start window, the start-error event.
void SendReporterEvents(const CrashReporterConfig& config, const CrashContext& context);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_REPORTER_EVENTS_H_
