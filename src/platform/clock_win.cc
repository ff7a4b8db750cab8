/*
 * Copies the system's local time field by field; SYSTEMTIME already counts months from 1.
 */
#include "platform/clock.h"

#include <windows.h>

namespace zq::platform {

LocalTime GetLocalTimeNow() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace zq::platform
