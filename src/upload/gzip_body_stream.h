// A body stream compressed on the fly into one gzip member.
#ifndef ZQ_UPLOAD_GZIP_BODY_STREAM_H_
#define ZQ_UPLOAD_GZIP_BODY_STREAM_H_

#include <array>
#include <memory>

#include "base/body_stream.h"

namespace zq {

// Deflate with the gzip wrapper (window bits 31), the library's default
// level, memory level 8 and the default strategy. Reads its source 4096
// bytes at a time and fills the caller's buffer completely until the member
// ends. Errors are ERROR statements; after one, every read returns -1.
class GzipBodyStream final : public BodyStream {
 public:
  explicit GzipBodyStream(std::unique_ptr<BodyStream> source);
  ~GzipBodyStream() override;
  GzipBodyStream(const GzipBodyStream&) = delete;
  GzipBodyStream& operator=(const GzipBodyStream&) = delete;

  std::int64_t Read(std::uint8_t* buffer, std::size_t size) override;

 private:
  enum class State { kUninitialized, kCompressing, kFinished, kFailed };
  struct Deflater;

  std::unique_ptr<BodyStream> source_;
  std::unique_ptr<Deflater> deflater_;
  State state_ = State::kUninitialized;
  bool source_ended_ = false;
  std::array<std::uint8_t, 4096> input_{};
};

}  // namespace zq

#endif  // ZQ_UPLOAD_GZIP_BODY_STREAM_H_
