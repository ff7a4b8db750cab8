// Whether a server can be reached: one TCP connection opened and closed
// again, nothing sent (the deployment check of the reporter's servers).
#ifndef ZQ_PLATFORM_TCP_PROBE_H_
#define ZQ_PLATFORM_TCP_PROBE_H_

#include <cstdint>
#include <string>

namespace zq::platform {

// Resolves |host| (a name, an IPv4 address or an IPv6 address without
// brackets) and connects to |port| of each of its addresses in turn until
// one accepts, all within |timeout_ms|; the connection is closed at once.
// True when one accepted; false with the reason in |reason| ("connection
// refused", "no answer in time", "name not resolved: ...").
// Proxies are not consulted. The name's resolution runs on a thread of its
// own, so that a resolver that does not answer costs no more than the
// time-out (the thread is left to end by itself).
bool ProbeTcpConnection(const std::string& host, std::uint16_t port, int timeout_ms,
                        std::string* reason);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_TCP_PROBE_H_
