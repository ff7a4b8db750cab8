// The command line of zq_crash_collector.
#ifndef ZQ_COLLECTOR_COLLECTOR_OPTIONS_H_
#define ZQ_COLLECTOR_COLLECTOR_OPTIONS_H_

#include <string>
#include <vector>

namespace zq::collector {

inline constexpr int kDefaultPort = 8723;
inline constexpr const char kDefaultAddress[] = "127.0.0.1";
inline constexpr const char kDefaultStorage[] = "zq_crash_reports";
// The upload path announced on start; uploads to any other path are taken too.
inline constexpr const char kSubmitPath[] = "/submit";

struct CollectorOptions {
  std::string address = kDefaultAddress;
  int port = kDefaultPort;  // 0: a free port chosen by the system
  std::string storage = kDefaultStorage;
  bool help = false;
  bool version = false;
};

// Reads "--address A", "--port N", "--storage DIR" (each also as
// "--name=value"), "--help" and "--version" from |arguments| (argument 0
// excluded). False, with one line saying what is wrong in |error|, on an
// unknown option, a missing or empty value, or a port outside 0..65535.
bool ParseCollectorOptions(const std::vector<std::string>& arguments, CollectorOptions* options,
                           std::string* error);

// The text --help prints.
std::string CollectorUsage();

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_COLLECTOR_OPTIONS_H_
