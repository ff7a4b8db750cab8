/*
 * Reads the system clocks for local calendar time, a wrapping millisecond counter and a
 * microsecond count that starts at 1601.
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

std::uint32_t GetTickCount32() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  // Keeps the low 32 bits, so the count goes back to 0 after 2^32 ms, about 49.7 days; unsigned
  // subtraction still gives right differences across one wrap.
  return static_cast<std::uint32_t>(ms);
}

std::int64_t CurrentTimeMicrosSince1601() {
  constexpr std::int64_t kMicrosFrom1601To1970 = 11644473600LL * 1000000;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kMicrosFrom1601To1970 + static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace zq::platform
