// The platform-independent part of ScopedFile; Close() and the invalid
// value live in the platform's body.
#include "platform/file_io.h"

namespace zq::platform {

ScopedFile& ScopedFile::operator=(ScopedFile&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = other.release();
  }
  return *this;
}

NativeFile ScopedFile::release() {
  const NativeFile file = file_;
  file_ = kInvalid;
  return file;
}

}  // namespace zq::platform
