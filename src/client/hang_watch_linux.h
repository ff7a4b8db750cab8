// Hang reports (Linux): the watched threads' check-ins, the watchdog thread
// that notices a thread that stopped checking in, and the signal that
// captures the hung thread's registers for its dump.
#ifndef ZQ_CLIENT_HANG_WATCH_LINUX_H_
#define ZQ_CLIENT_HANG_WATCH_LINUX_H_

namespace zq::client {

// Stops the watchdog thread (waiting for a report in progress) and removes
// the hang signal's handler; watched threads stay marked. Not with the
// client's locks held.
void StopHangWatch();

}  // namespace zq::client

#endif  // ZQ_CLIENT_HANG_WATCH_LINUX_H_
