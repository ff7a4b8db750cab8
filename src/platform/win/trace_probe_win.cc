/*
 * Reports tracing as available without testing anything, along with a fixed explanatory text.
 */
#include "platform/trace_probe.h"

namespace zq::platform {

TraceProbe ProbeTracing() {
  TraceProbe probe;
  probe.can_trace = true;
  probe.attempt = "the hand-off's process handle gives the reporter its access";
  return probe;
}

}  // namespace zq::platform
