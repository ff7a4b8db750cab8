// The exception codes that the Windows crash client writes for fatal errors
// that raise no exception of their own, and that the reporter and the
// collector name. Codes with bit 29 set are this product's own (the range
// Windows leaves to applications), the others are the system's.
#ifndef ZQ_PROTOCOL_CRASH_CODES_H_
#define ZQ_PROTOCOL_CRASH_CODES_H_

#include <cstdint>

namespace zq::protocol {

// abort(), through the C run-time's SIGABRT: STATUS_FATAL_APP_EXIT.
inline constexpr std::uint32_t kAbortCode = 0x40000015;
// The C run-time's invalid-parameter handler: STATUS_INVALID_CRUNTIME_PARAMETER.
inline constexpr std::uint32_t kInvalidParameterCode = 0xC0000417;
// The C run-time's pure-call handler: a pure virtual function was called.
inline constexpr std::uint32_t kPureCallCode = 0xE05A5101;
// std::terminate called while no exception was in flight.
inline constexpr std::uint32_t kTerminateCode = 0xE05A5102;
// std::terminate for a C++ exception that no handler caught.
inline constexpr std::uint32_t kUncaughtExceptionCode = 0xE05A5103;

}  // namespace zq::protocol

#endif  // ZQ_PROTOCOL_CRASH_CODES_H_
