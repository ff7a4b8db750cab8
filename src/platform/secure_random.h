// Random bytes from the system's cryptographically secure source.
#ifndef ZQ_PLATFORM_SECURE_RANDOM_H_
#define ZQ_PLATFORM_SECURE_RANDOM_H_

#include <cstddef>

namespace zq::platform {

// Fills |size| bytes at |buffer|; false when the source failed.
bool FillSecureRandom(void* buffer, std::size_t size);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_SECURE_RANDOM_H_
