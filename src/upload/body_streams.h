// Body streams of an upload: an open file read on demand, and a sequence of
// texts and files read as one stream.
#ifndef ZQ_UPLOAD_BODY_STREAMS_H_
#define ZQ_UPLOAD_BODY_STREAMS_H_

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/body_stream.h"
#include "platform/file_io.h"

namespace zq {

// An open file read sequentially from its current position. A failed read
// writes an ERROR statement and makes every later read return -1.
class FileBodyStream final : public BodyStream {
 public:
  explicit FileBodyStream(platform::ScopedFile file) : file_(std::move(file)) {}
  // Opens |path| for reading, sharing read and write access; null (after an
  // ERROR statement naming the failure) when it cannot be opened.
  static std::unique_ptr<FileBodyStream> Open(const std::string& path);

  std::int64_t Read(std::uint8_t* buffer, std::size_t size) override;

 private:
  platform::ScopedFile file_;
  bool failed_ = false;
};

// Texts and streams delivered one after another; a read fills the buffer
// across their borders.
class SegmentedBodyStream final : public BodyStream {
 public:
  void AppendText(std::string text);
  void AppendStream(std::unique_ptr<BodyStream> stream);

  std::int64_t Read(std::uint8_t* buffer, std::size_t size) override;

 private:
  using Segment = std::variant<std::string, std::unique_ptr<BodyStream>>;
  std::vector<Segment> segments_;
  std::size_t current_ = 0;       // segment being read
  std::size_t text_offset_ = 0;   // bytes of the current text delivered
};

}  // namespace zq

#endif  // ZQ_UPLOAD_BODY_STREAMS_H_
