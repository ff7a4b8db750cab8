/*
 * Reads local wall time, the uptime tick count and precise UTC time.
 */
#include "platform/clock.h"

#include <windows.h>

namespace zq::platform {

LocalTime GetLocalTimeNow() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

// Wraps to zero after 2^32 ms, about 49.7 days.
std::uint32_t GetTickCount32() { return GetTickCount(); }

std::int64_t CurrentTimeMicrosSince1601() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t units =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // FILETIME counts 100 ns units; ten make a microsecond.
  return static_cast<std::int64_t>(units / 10);
}

}  // namespace zq::platform
