// The routes of zq_crash_collector's HTTP side as named handlers, one for
// each kind of request (the table of routes is in collector_server.h, which
// registers them after its checks of every request).
#ifndef ZQ_COLLECTOR_COLLECTOR_ROUTES_H_
#define ZQ_COLLECTOR_COLLECTOR_ROUTES_H_

#include <cstdint>
#include <functional>
#include <string>

#include <httplib.h>

#include "collector/crash_triage.h"
#include "collector/report_store.h"
#include "collector/symbol_store.h"

namespace zq::collector {

// What the handlers serve, and the limits of uploads.
struct RouteContext {
  ReportStore* store = nullptr;
  CrashTriage* triage = nullptr;   // started
  SymbolStore* symbols = nullptr;  // open
  std::uint64_t max_upload_bytes = 0;
  std::uint64_t max_symbol_bytes = 0;
  // Receives one line per report, per refused upload and per failed
  // upload; called from the server's threads.
  std::function<void(const std::string&)> log;
};

// Answers |status| with |text| and closes the connection (what is left of
// the request's body is not read).
void Refuse(httplib::Response& response, int status, const std::string& text);

// |bytes| in whole MiB, as the refusals name the limits.
std::string MibText(std::uint64_t bytes);

// POST /symbols: a Breakpad symbol file into the symbol store.
void HandleSymbolUpload(const RouteContext& context, const httplib::Request& request, httplib::Response& response,
                        const httplib::ContentReader& reader);

// POST to any other path: a Crashpad upload into the report store, then to
// the triage; 200 with the new report's id, else a refusal saying why.
void HandleUpload(const RouteContext& context, const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& reader);

// GET / and /groups.json (|json|): a page (?page=N) of the crash groups.
void HandleGroupList(const RouteContext& context, const httplib::Request& request, httplib::Response& response,
                     bool json);

// GET /groups/<group> and /groups/<group>.json: a page (?page=N) of a
// group's reports.
void HandleGroup(const RouteContext& context, const httplib::Request& request, httplib::Response& response);

// GET /reports/<id> and /reports/<id>.json: a report with its stacks.
void HandleReport(const RouteContext& context, const httplib::Request& request, httplib::Response& response);

// GET /reports/<id>/record: the report's record as stored.
void HandleReportRecord(const RouteContext& context, const httplib::Request& request, httplib::Response& response);

// GET /reports/<id>/minidump: the report's dump as a download.
void HandleReportDump(const RouteContext& context, const httplib::Request& request, httplib::Response& response);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_COLLECTOR_ROUTES_H_
