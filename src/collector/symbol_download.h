// One download of a symbol server's file into an open file, bounded in size
// and in time: a server that answers garbage, a body without end or one
// byte a second costs at most the limits, never the collector.
#ifndef ZQ_COLLECTOR_SYMBOL_DOWNLOAD_H_
#define ZQ_COLLECTOR_SYMBOL_DOWNLOAD_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace zq::collector {

struct DownloadLimits {
  std::uint64_t max_bytes = 1ull << 30;  // a longer body fails the download
  unsigned timeout_ms = 120000;          // the whole request, redirects included
  unsigned connect_timeout_ms = 10000;
  // When set and true, the download stops at once and fails.
  const std::atomic<bool>* cancel = nullptr;
};

enum class DownloadResult {
  kOk,
  kNotFound,  // 404 or 410: the server does not have it
  kFailed,    // anything else: see |why|
};

// GETs |url| (http or https; up to 5 redirects, to http or https only) and
// writes the body to the file descriptor |fd| from its current offset.
// Statuses other than 2xx fail. |why| says what failed, naming the URL.
DownloadResult DownloadToFile(const std::string& url, int fd, const DownloadLimits& limits,
                              std::uint64_t* bytes, std::string* why);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SYMBOL_DOWNLOAD_H_
