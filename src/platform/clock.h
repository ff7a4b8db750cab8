// Wall-clock time as the severity log prints it.
#ifndef ZQ_PLATFORM_CLOCK_H_
#define ZQ_PLATFORM_CLOCK_H_

#include <cstdint>

namespace zq::platform {

// Local time of day; fields as Windows' SYSTEMTIME names them.
struct LocalTime {
  int month = 0;        // 1..12
  int day = 0;          // 1..31
  int hour = 0;         // 0..23
  int minute = 0;       // 0..59
  int second = 0;       // 0..60
  int millisecond = 0;  // 0..999
};

// The current local time. Windows: GetLocalTime. Linux: clock_gettime and
// localtime_r.
LocalTime GetLocalTimeNow();

// Milliseconds since system start, truncated to 32 bits. Windows:
// GetTickCount. Linux: CLOCK_BOOTTIME.
std::uint32_t GetTickCount32();

// The current time in microseconds since 1601-01-01 UTC (the Windows epoch).
std::int64_t CurrentTimeMicrosSince1601();

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_CLOCK_H_
