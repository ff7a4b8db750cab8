// Hang reports (Windows): the watched threads' check-ins and the watchdog
// thread that notices a thread that stopped checking in and reads its
// registers while it is suspended.
#ifndef ZQ_CLIENT_HANG_WATCH_WIN_H_
#define ZQ_CLIENT_HANG_WATCH_WIN_H_

namespace zq::client {

// Stops the watchdog thread (waiting for a report in progress); watched
// threads stay marked. Not with the client's locks held, not from DllMain.
void StopHangWatch();

}  // namespace zq::client

#endif  // ZQ_CLIENT_HANG_WATCH_WIN_H_
