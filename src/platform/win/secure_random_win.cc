/*
 * Fills the buffer from the system-preferred CNG generator in pieces of at most 0x10000000 bytes,
 * because BCryptGenRandom takes a 32-bit length; after a failure, earlier pieces stay written.
 */
#include "platform/secure_random.h"

#include <windows.h>
#include <bcrypt.h>

namespace zq::platform {

bool FillSecureRandom(void* buffer, std::size_t size) {
  auto* bytes = static_cast<UCHAR*>(buffer);
  while (size > 0) {
    const ULONG piece = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    bytes += piece;
    size -= piece;
  }
  return true;
}

}  // namespace zq::platform
