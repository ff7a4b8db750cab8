// Which names the collector answers to: a page that rebinds a name of its
// own to the collector's address must get nothing, so the Host a request
// names is checked against the names the collector is reached by.
#ifndef ZQ_COLLECTOR_SERVED_HOST_H_
#define ZQ_COLLECTOR_SERVED_HOST_H_

#include <string_view>

namespace zq::collector {

// True when |host_header| (a request's Host: "name", "name:port",
// "[v6]" or "[v6]:port") names the collector: |bound_address| (with
// 0.0.0.0 or ::, 127.0.0.1 and ::1 instead), "localhost", or |host_name|
// when not empty. Names compare without regard to case; the port, when
// given, must be a number but may be any (the collector can sit behind a
// forwarded port).
bool IsServedHost(std::string_view host_header, std::string_view bound_address,
                  std::string_view host_name);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SERVED_HOST_H_
