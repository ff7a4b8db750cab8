/*
 * Splits one reading of the real-time clock into local calendar fields, shifting tm's zero-based
 * month to 1-12 and cutting nanoseconds to milliseconds.
 */
#include "platform/clock.h"

#include <time.h>

namespace zq::platform {

LocalTime GetLocalTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return LocalTime{local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,     local.tm_sec,  static_cast<int>(now.tv_nsec / 1000000)};
}

}  // namespace zq::platform
