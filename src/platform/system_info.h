// Facts about the machine: its native processor architecture, its system
// product name and the operating system's name and version.
#ifndef ZQ_PLATFORM_SYSTEM_INFO_H_
#define ZQ_PLATFORM_SYSTEM_INFO_H_

#include <string>

namespace zq::platform {

// The operating system's native processor architecture: "x86", "x86_64",
// "ia64" or "arm64"; empty for any other. Windows: GetNativeSystemInfo.
// Linux: the uname machine.
std::string NativeArchitectureName();

// The machine's system product name (UTF-8); empty when unknown. Windows:
// the registry value "SystemProductName" of three keys, the first non-empty
// one. Linux: /sys/class/dmi/id/product_name without its trailing line feed.
std::string SystemProductName();

// The running operating system's version: "%d.%d.%d" of its major, minor
// and build numbers. Windows: GetVersionExW (extended structure), followed by
// " SP%d" when a service pack is reported and ".%d" when that service pack's
// minor number is not 0; empty when the query fails. Linux: the first three
// numbers of the uname release (missing ones 0).
std::string OsVersionText();

// "%d.%d.%d" of the three numbers, then " SP%d" when |service_pack_major| is
// not 0 and ".%d" when, in addition, |service_pack_minor| is not 0.
std::string FormatOsVersion(int major, int minor, int build, int service_pack_major,
                            int service_pack_minor);

// Short name of the operating system family: "windows" or "linux".
std::string OsName();

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_SYSTEM_INFO_H_
