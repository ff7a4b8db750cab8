/*
 * Builds the text of an operating system version from its numbers.
 */
#include "platform/system_info.h"

#include <cstdio>

namespace zq::platform {

std::string FormatOsVersion(int major, int minor, int build, int service_pack_major,
                            int service_pack_minor) {
  // Room for the longest result: five 11-character ints and their separators take 61 characters,
  // so |length| stays inside the buffer.
  char text[96];
  int length = std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, build);
  if (service_pack_major != 0) {
    length += std::snprintf(text + length, sizeof text - length, " SP%d", service_pack_major);
    if (service_pack_minor != 0) {
      std::snprintf(text + length, sizeof text - length, ".%d", service_pack_minor);
    }
  }
  return text;
}

}  // namespace zq::platform
