/*
 * Fills a buffer through getrandom, repeating after short or interrupted calls; a false result can
 * leave the front of the buffer already written.
 */
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace zq::platform {

bool FillSecureRandom(void* buffer, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace zq::platform
