// zq_crash_reporter --check: what a crash would meet on this installation,
// one line each, and whether the crash would be captured and kept.
#ifndef ZQ_REPORTER_DEPLOYMENT_CHECK_H_
#define ZQ_REPORTER_DEPLOYMENT_CHECK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_util.h"

namespace zq {

// How a line of the check reads.
enum class CheckVerdict {
  kOk,       // as a crash needs it
  kNote,     // not set up; nothing a crash needs
  kWarning,  // a crash is kept, but something after it would not happen
  kFailure,  // a crash would not be captured or not be kept as configured
};

// One line of the check: what was looked at and what was found.
struct CheckLine {
  CheckVerdict verdict;
  std::string subject;  // "dump directory"
  std::string text;     // "/home/u/.cache/App/crash_dumps/ (exists, private, ...)"
};

// Receives each line as it is found.
using CheckPrinter = std::function<void(const CheckLine&)>;

// The line as printed: a verdict column ("ok", "--", "warn", "FAIL"), the
// subject, ": " and the text; control characters show as '?'.
std::string FormatCheckLine(const CheckLine& line);

// Longest wait for one server's connection.
inline constexpr int kServerProbeTimeoutMs = 2000;
// Less room than this on the dump directory's volume fails the check: a
// regular dump of a large process would not fit.
inline constexpr std::uint64_t kMinimumFreeDumpBytes = std::uint64_t{16} << 20;
// A dump directory holding more than this without max_dump_dir_mib is warned of.
inline constexpr std::uint64_t kUnboundedDumpWarningBytes = std::uint64_t{1} << 30;

// The host and port that |url| names ("https://h:8443/x" gives h and 8443;
// an IPv6 address loses its brackets). Without a scheme, |default_port| and
// the text up to the first '/'; nullopt when no host or no valid port.
struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ServerAddress> ParseServerAddress(std::string_view url, std::uint16_t default_port);

// Runs the check for a reporter whose global configuration record was
// loaded from |locations| as a crash run loads it: the configuration copies
// found (each read again, its settings checked against the field table),
// the application name, the dump directory a crash would use (created if
// missing, as a crash would; private, writable, free space, its pending and
// uploaded dumps and the storage bounds), the crash log's folder (never
// created), the monitoring library, the crash server, the analytics host
// and the monitoring service (one connection each within
// kServerProbeTimeoutMs, nothing sent) and the installation's md5.json
// beside the executable. Each finding goes to |print|; the last line is the
// result. Returns 0 when a crash would be captured and kept, else 1.
int RunDeploymentCheck(const ConfigLocations& locations, const CheckPrinter& print,
                       int probe_timeout_ms = kServerProbeTimeoutMs);

}  // namespace zq

#endif  // ZQ_REPORTER_DEPLOYMENT_CHECK_H_
