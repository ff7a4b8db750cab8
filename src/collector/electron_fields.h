// Which application, version and process a report comes from, read from the
// fields that both this project's reporter and Electron's crash reporter
// send. Electron's sends "_productName" and "_version" (the application's),
// "prod" ("Electron") and "ver" (Electron's version), "ptype" and
// "process_type", "platform" and "guid"; this project's reporter sends the
// same keys, with "prod" and "app_version" as the client's install stated
// them and "ver" from its configuration.
#ifndef ZQ_COLLECTOR_ELECTRON_FIELDS_H_
#define ZQ_COLLECTOR_ELECTRON_FIELDS_H_

#include <string>

#include <nlohmann/json.hpp>

namespace zq::collector {

// The product name Electron's crash reporter puts in "prod" whatever the
// application is called.
inline constexpr char kElectronProduct[] = "Electron";

struct ReportOrigin {
  std::string product;       // empty: unknown
  std::string version;       // the application's; empty: unknown
  std::string process_type;  // "browser" for a main process; empty: unknown
  std::string platform;      // empty: unknown
};

// The origin of a report whose form fields are |annotations| and whose
// query parameters are |query| (objects of texts; anything else counts as
// none). Product: "prod", unless it is kElectronProduct while
// "_productName" is set; else "_productName"; else the query's "product".
// Version: "app_version", "_version", the query's "version", then "ver"
// unless "prod" is kElectronProduct. Process type: "ptype", "process_type".
ReportOrigin OriginOf(const nlohmann::json& annotations, const nlohmann::json& query);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_ELECTRON_FIELDS_H_
