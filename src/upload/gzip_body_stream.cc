/*
 * Compresses another stream while it is being read, so the whole body never has to be held in
 * memory. The first read sets up zlib; each read then alternates between refilling the input
 * buffer from the source and deflating into the caller's buffer. The state decides who must
 * release zlib's memory: it is held only while compressing, and each way out of that state calls
 * deflateEnd once.
 */
#include "upload/gzip_body_stream.h"

#include <zlib.h>

#include <limits>

#include "log/logging.h"

namespace zq {
namespace {

// "<zlib's text> (<code>)".
std::string ZlibError(const z_stream& stream, int code) {
  const char* text = stream.msg != nullptr ? stream.msg : zError(code);
  return std::string(text != nullptr ? text : "") + " (" + std::to_string(code) + ")";
}

}  // namespace

struct GzipBodyStream::Deflater {
  z_stream stream{};
};

GzipBodyStream::GzipBodyStream(std::unique_ptr<BodyStream> source)
    : source_(std::move(source)), deflater_(std::make_unique<Deflater>()) {}

GzipBodyStream::~GzipBodyStream() {
  // In the other states zlib was never set up or has already been released.
  if (state_ == State::kCompressing) deflateEnd(&deflater_->stream);
}

std::int64_t GzipBodyStream::Read(std::uint8_t* buffer, std::size_t size) {
  z_stream& stream = deflater_->stream;
  if (state_ == State::kUninitialized) {
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemoryLevel = 8;
    const int result = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                                    kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
      ZQ_LOG(ERROR) << "deflateInit2: " << ZlibError(stream, result);
      state_ = State::kFailed;
    } else {
      state_ = State::kCompressing;
    }
  }
  if (state_ == State::kFailed) return -1;
  if (state_ == State::kFinished) return 0;

  // zlib counts in uInt, so a larger request is cut to what that type holds and the caller gets a
  // short read.
  const std::size_t limit = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
  stream.next_out = buffer;
  stream.avail_out = static_cast<uInt>(limit);
  while (stream.avail_out > 0) {
    // Refilling only once the input is used up matters: next_in points into input_, and an earlier
    // refill would overwrite bytes not yet compressed.
    if (stream.avail_in == 0 && !source_ended_) {
      const std::int64_t got = source_->Read(input_.data(), input_.size());
      if (got < 0) {
        deflateEnd(&stream);
        state_ = State::kFailed;
        return -1;
      }
      source_ended_ = got == 0;
      stream.next_in = input_.data();
      stream.avail_in = static_cast<uInt>(got);
    }
    // After the source's end, Z_FINISH is passed on every call, across reads if need be, until
    // zlib reports Z_STREAM_END.
    const int result = deflate(&stream, source_ended_ ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      const int ended = deflateEnd(&stream);
      if (ended != Z_OK) {
        ZQ_LOG(ERROR) << "deflateEnd: " << ZlibError(stream, ended);
        state_ = State::kFailed;
        return -1;
      }
      state_ = State::kFinished;
      break;
    }
    // Z_BUF_ERROR only means that no progress was possible this time; the loop goes on with new
    // input, or ends when the output is full.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      ZQ_LOG(ERROR) << "deflate: " << ZlibError(stream, result);
      deflateEnd(&stream);
      state_ = State::kFailed;
      return -1;
    }
  }
  // With 32768 bytes asked for and 100 left unused at the member's end, this gives 32668.
  return static_cast<std::int64_t>(limit - stream.avail_out);
}

}  // namespace zq
