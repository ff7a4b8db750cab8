// The breadcrumb ring of this process, defined by breadcrumbs.cc.
#ifndef ZQ_CLIENT_BREADCRUMBS_H_
#define ZQ_CLIENT_BREADCRUMBS_H_

#include "protocol/breadcrumb_ring.h"

namespace zq::client {

// The ring that zq_crash_client_add_breadcrumb fills; published in the
// annotation list when the library is loaded. Tests spoil it to see what
// the reporter makes of a damaged ring.
extern protocol::BreadcrumbRing g_breadcrumb_ring;

}  // namespace zq::client

#endif  // ZQ_CLIENT_BREADCRUMBS_H_
