// A request body delivered piece by piece, so that no body has to be held in
// memory as a whole.
#ifndef ZQ_BASE_BODY_STREAM_H_
#define ZQ_BASE_BODY_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace zq {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to |size| bytes into |buffer|: the count delivered (at least 1
  // while data remains), 0 once the end has been reached, -1 on error.
  virtual std::int64_t Read(std::uint8_t* buffer, std::size_t size) = 0;
};

}  // namespace zq

#endif  // ZQ_BASE_BODY_STREAM_H_
