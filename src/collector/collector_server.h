// The HTTP side of zq_crash_collector: takes Crashpad-protocol uploads at any
// POST path, stores them in a ReportStore, and serves the list of reports.
//
//   POST <any path>            an upload; 200 with the new report's id as
//                              text, 400 (413, 415, 500) with a text saying why
//   GET  /                     the page listing the reports
//   GET  /reports/<id>         the report's record (JSON)
//   GET  /reports/<id>/minidump  the report's dump
#ifndef ZQ_COLLECTOR_COLLECTOR_SERVER_H_
#define ZQ_COLLECTOR_COLLECTOR_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "collector/report_store.h"

namespace httplib {
class Server;
}

namespace zq::collector {

// The form part that holds the minidump.
inline constexpr const char kDumpPartName[] = "upload_file_minidump";
// Most bytes of a request body as sent (compressed or not).
inline constexpr std::uint64_t kMaxBodyBytes = 1024ull << 20;
// Most bytes of a received dump, after decompression.
inline constexpr std::uint64_t kMaxDumpBytes = 1024ull << 20;
// Most bytes of all form field values of one upload together.
inline constexpr std::uint64_t kMaxFieldBytes = 1u << 20;

class CollectorServer final {
 public:
  // |log| receives one line (without line feed) per report and per refused
  // upload; it is called from the server's threads.
  CollectorServer(ReportStore* store, std::function<void(const std::string&)> log);
  ~CollectorServer();
  CollectorServer(const CollectorServer&) = delete;
  CollectorServer& operator=(const CollectorServer&) = delete;

  // Binds to |address| and |port| (0: a free port). The bound port goes to
  // |bound_port|. False, with the reason in |why|, when binding fails.
  bool Bind(const std::string& address, int port, int* bound_port, std::string* why);
  // Serves requests until Stop. False when the server could not run.
  bool Serve();
  // Ends Serve; callable from any thread. Does nothing before Serve runs.
  void Stop();
  bool IsRunning() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  ReportStore* store_;
  std::function<void(const std::string&)> log_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_COLLECTOR_SERVER_H_
