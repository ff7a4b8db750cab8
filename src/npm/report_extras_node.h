// The report extras of the addon: addBreadcrumb, addAttachment,
// removeAttachment and setUploadConsent, each checking its own arguments.
#ifndef ZQ_NPM_REPORT_EXTRAS_NODE_H_
#define ZQ_NPM_REPORT_EXTRAS_NODE_H_

#include <node_api.h>

namespace zq::npm {

// Defines the four functions on |exports|; false when Node-API refused.
bool DefineReportExtras(napi_env env, napi_value exports);

}  // namespace zq::npm

#endif  // ZQ_NPM_REPORT_EXTRAS_NODE_H_
