// Facts about the machine: its native processor architecture and its
// system product name.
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

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_SYSTEM_INFO_H_
