// An std::istream over an open file descriptor, read in blocks from its
// current position: how the collector reads a stored file in one pass
// without holding it (see stacks_section.h). A read error ends the stream
// as its end does; a reader that needs the whole file checks that it parsed.
#ifndef ZQ_COLLECTOR_FILE_READ_STREAM_H_
#define ZQ_COLLECTOR_FILE_READ_STREAM_H_

#include <istream>
#include <streambuf>

namespace zq::collector {

class FileReadStream final : public std::istream {
 public:
  // Reads |fd| (not owned), which must stay open while the stream is used.
  explicit FileReadStream(int fd);
  FileReadStream(const FileReadStream&) = delete;
  FileReadStream& operator=(const FileReadStream&) = delete;

 private:
  class Buffer final : public std::streambuf {
   public:
    explicit Buffer(int fd) : fd_(fd) {}

   private:
    int_type underflow() override;

    const int fd_;
    char block_[65536];
  };

  Buffer buffer_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_FILE_READ_STREAM_H_
