// The platform part of zq_crash_demo.
#ifndef ZQ_CLIENT_ZQ_CRASH_DEMO_H_
#define ZQ_CLIENT_ZQ_CRASH_DEMO_H_

#include <cstdint>

namespace zq::demo {

// The id of this process, as the operating system numbers it.
std::uint32_t CurrentProcessId();

}  // namespace zq::demo

#endif  // ZQ_CLIENT_ZQ_CRASH_DEMO_H_
