/*
 * Feeds a std::istream from a file descriptor, one block per underflow call.
 */
#include "collector/file_read_stream.h"

#include <unistd.h>

#include <cerrno>

namespace zq::collector {

// The base is built before buffer_, so it starts without a buffer. Setting the buffer afterwards
// also clears the bad state that starting without one leaves.
FileReadStream::FileReadStream(int fd) : std::istream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

FileReadStream::Buffer::int_type FileReadStream::Buffer::underflow() {
  ssize_t got;
  do {
    got = ::read(fd_, block_, sizeof block_);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return traits_type::eof();
  setg(block_, block_, block_ + got);
  // The conversion keeps a byte 0xFF distinct from eof.
  return traits_type::to_int_type(block_[0]);
}

}  // namespace zq::collector
