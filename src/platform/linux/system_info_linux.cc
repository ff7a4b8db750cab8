/*
 * Describes the machine and its kernel as short strings taken from uname and sysfs. A failed
 * uname, an unlisted machine or an unreadable product file gives an empty string.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include <string_view>

#include "platform/file_io.h"

namespace zq::platform {

std::string NativeArchitectureName() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  const std::string_view machine = names.machine;
  if (machine == "x86_64") return "x86_64";
  if (machine == "aarch64") return "arm64";
  if (machine == "i386" || machine == "i686") return "x86";
  if (machine == "ia64") return "ia64";
  return {};
}

std::string SystemProductName() {
  std::string name = ReadWholeFile("/sys/class/dmi/id/product_name").value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string OsVersionText() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  int numbers[3] = {0, 0, 0};
  std::string_view release = names.release;
  // A release of "6.8.0-41-generic" gives 6, 8 and 0. The dash ends the parsing, and parts that
  // were not reached stay 0.
  for (int& number : numbers) {
    std::size_t digits = 0;
    // The bound is tested before a digit is added, so the value cannot pass 999999999 and fits an
    // int.
    while (digits < release.size() && release[digits] >= '0' && release[digits] <= '9' &&
           number < 100000000) {
      number = number * 10 + (release[digits++] - '0');
    }
    if (digits == 0 || digits == release.size() || release[digits] != '.') break;
    release.remove_prefix(digits + 1);
  }
  return FormatOsVersion(numbers[0], numbers[1], numbers[2], 0, 0);
}

std::string OsName() { return "linux"; }

}  // namespace zq::platform
