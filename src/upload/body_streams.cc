/*
 * Feeds an upload body piece by piece, so that a dump need not be held in memory whole. A
 * segmented stream walks its texts and nested streams in the order they were appended, and a file
 * stream can be one of them. Both follow one convention: a positive count is data, 0 is the end
 * and -1 a failure.
 */
#include "upload/body_streams.h"

#include <algorithm>
#include <cstring>

#include "log/logging.h"

namespace zq {

std::unique_ptr<FileBodyStream> FileBodyStream::Open(const std::string& path) {
  std::string error;
  platform::ScopedFile file = platform::OpenFileForReading(path, &error);
  if (!file.valid()) {
    ZQ_LOG(ERROR) << error << ": " << path;
    return nullptr;
  }
  return std::make_unique<FileBodyStream>(std::move(file));
}

std::int64_t FileBodyStream::Read(std::uint8_t* buffer, std::size_t size) {
  if (failed_) return -1;
  std::string error;
  const std::int64_t got = platform::ReadFromFile(file_.get(), buffer, size, &error);
  if (got < 0) {
    ZQ_LOG(ERROR) << error;
    failed_ = true;
  }
  return got;
}

void SegmentedBodyStream::AppendText(std::string text) {
  // Empty texts and null streams are dropped here, so Read never meets a segment it cannot use.
  if (!text.empty()) segments_.emplace_back(std::move(text));
}

void SegmentedBodyStream::AppendStream(std::unique_ptr<BodyStream> stream) {
  if (stream) segments_.emplace_back(std::move(stream));
}

std::int64_t SegmentedBodyStream::Read(std::uint8_t* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size && current_ < segments_.size()) {
    Segment& segment = segments_[current_];
    if (auto* text = std::get_if<std::string>(&segment)) {
      const std::size_t count = std::min(size - filled, text->size() - text_offset_);
      std::memcpy(buffer + filled, text->data() + text_offset_, count);
      filled += count;
      text_offset_ += count;
      if (text_offset_ == text->size()) {
        ++current_;
        text_offset_ = 0;
      }
      continue;
    }
    const std::int64_t got = std::get<std::unique_ptr<BodyStream>>(segment)->Read(buffer + filled, size - filled);
    if (got < 0) return -1;
    // Only 0 ends a nested stream. A short read, say 10 of 100 bytes, stays on the segment and
    // asks it for the other 90.
    if (got == 0) {
      ++current_;
      continue;
    }
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(filled);
}

}  // namespace zq
