// The HTTP side of zq_crash_collector: takes Crashpad-protocol uploads at any
// POST path, stores them in a ReportStore, hands them to CrashTriage, and
// serves the triage pages (see triage_pages.h). Each route's handler is in
// collector_routes.h.
//
//   POST /symbols              a Breakpad symbol file (see symbol_upload.h)
//   POST /symbols/missing      which modules lack symbols (see symbol_check.h)
//   POST <any other path>      an upload; 200 with the new report's id as
//                              text, 400 (413, 415, 500) with a text saying why
//   GET  /  /groups.json       the crash groups (?page=N)
//   GET  /groups/<group>  /groups/<group>.json   a group's reports (?page=N)
//   GET  /reports/<id>  /reports/<id>.json       a report with its stacks
//   GET  /reports/<id>/record  the report's record as stored (JSON)
//   GET  /reports/<id>/minidump  the report's dump
//
// Every request is first checked (401, 403, 421, 431, 400, 413 with a short
// text, and the connection closed): with tokens, it must present one that
// grants the scope it needs (see ScopeNeeded); its Host must name the collector (see
// IsServedHost), a POST must not come from a web page (no Origin header), no
// more than kMaxHeaderLines header lines, a body only with POST, and no
// Content-Length above the upload limit. A POST with a body past the
// kMaxBodiesAtOnce being read is answered 503 at once (Retry-After), without
// its body being read. Connections are bounded as GuardedHttpServer bounds
// them. Every line logged is TerminalSafe.
#ifndef ZQ_COLLECTOR_COLLECTOR_SERVER_H_
#define ZQ_COLLECTOR_COLLECTOR_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "collector/access_tokens.h"
#include "collector/collector_options.h"
#include "collector/collector_routes.h"
#include "collector/crash_triage.h"
#include "collector/report_store.h"
#include "collector/symbol_store.h"

namespace zq::collector {

class GuardedHttpServer;

// The form part that holds the minidump.
inline constexpr const char kDumpPartName[] = "upload_file_minidump";
// Most bytes of all form part headers (field names among them) and field
// values of one upload together.
inline constexpr std::uint64_t kMaxFieldBytes = 1u << 20;
// Most bytes of one form part's header block.
inline constexpr std::size_t kMaxPartHeaderBytes = 16u << 10;
// Most header lines of a request.
inline constexpr std::size_t kMaxHeaderLines = 100;

class CollectorServer final {
 public:
  // Serves |store|, the triage of its reports |triage| (started) and the
  // symbol files of |symbols| (open) with the limits and names of |options|
  // (max_upload_mib, max_symbol_mib, address, host_name), to the holders of
  // |tokens| in their scopes (null: to everyone; it must outlive the server).
  // |log| receives one line (without line feed) per
  // report, per refused request and per damaged record skipped; it is
  // called from the server's threads.
  CollectorServer(ReportStore* store, CrashTriage* triage, SymbolStore* symbols, const AccessTokens* tokens,
                  const CollectorOptions& options, std::function<void(const std::string&)> log);
  ~CollectorServer();
  CollectorServer(const CollectorServer&) = delete;
  CollectorServer& operator=(const CollectorServer&) = delete;

  // Binds to |address| and |port| (0: a free port). The bound port goes to
  // |bound_port|. False, with the reason in |why|, when binding fails.
  bool Bind(const std::string& address, int port, int* bound_port, std::string* why);
  // Serves requests until Stop. False when the server could not run.
  bool Serve();
  // Ends Serve and every connection; callable from any thread. Serve ends
  // only when called while it runs.
  void Stop();
  bool IsRunning() const;

 private:
  void Log(const std::string& line) const;

  std::unique_ptr<GuardedHttpServer> server_;
  const AccessTokens* tokens_;
  CollectorOptions options_;
  std::uint64_t max_upload_bytes_;
  std::uint64_t max_symbol_bytes_;
  std::function<void(const std::string&)> log_;
  // What the route handlers serve (collector_routes.h); its log is Log.
  RouteContext routes_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_COLLECTOR_SERVER_H_
