// A multipart/form-data body read as it arrives, in pieces of any size, with
// bounded memory: part contents are handed on as they come, and only a part's
// header block (up to a limit) and the tail that may start a delimiter are
// kept.
#ifndef ZQ_COLLECTOR_MULTIPART_READER_H_
#define ZQ_COLLECTOR_MULTIPART_READER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zq::collector {

// The boundary parameter of a multipart/form-data Content-Type (quoted or
// not); empty when |content_type| is another type or has no valid boundary.
std::string MultipartBoundary(std::string_view content_type);

class MultipartReader final {
 public:
  // What the header block of a part says.
  struct Part {
    std::string name;            // Content-Disposition's name
    std::string filename;        // its filename; empty when none
    std::size_t header_bytes = 0;  // the size of the header block as sent
  };
  enum class Status { kReading, kComplete, kBroken, kHeaderTooLarge, kRefused };

  // |on_part| is called at the start of each part, |on_data| with its
  // contents; either refuses the upload by returning false. A part's header
  // block larger than |max_header_bytes| breaks the reading.
  MultipartReader(std::string boundary, std::size_t max_header_bytes,
                  std::function<bool(const Part&)> on_part,
                  std::function<bool(const char*, std::size_t)> on_data);

  // Reads the next piece of the body. False once the reading has failed
  // (see status()); bytes after the closing delimiter are ignored.
  bool Feed(std::string_view data);
  // kComplete once the closing delimiter has been read.
  Status status() const { return status_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kEpilogue };

  bool Fail(Status status);
  // Takes one header line of the current part.
  void ReadHeaderLine(std::string_view line);

  const std::string delimiter_;  // CR LF "--" boundary
  const std::size_t max_header_bytes_;
  std::function<bool(const Part&)> on_part_;
  std::function<bool(const char*, std::size_t)> on_data_;
  State state_ = State::kPreamble;
  Status status_ = Status::kReading;
  std::string pending_;
  Part part_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_MULTIPART_READER_H_
