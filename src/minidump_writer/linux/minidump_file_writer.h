// The layout of a minidump file: header and directory reserved at offset 0,
// streams appended after them, header and directory written last (an
// interrupted dump has no valid signature).
#ifndef ZQ_MINIDUMP_WRITER_LINUX_MINIDUMP_FILE_WRITER_H_
#define ZQ_MINIDUMP_WRITER_LINUX_MINIDUMP_FILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "minidump/minidump_format.h"
#include "minidump_writer/linux/copy_buffer.h"

namespace zq::minidump_writer::dump {

// Writes with pwrite through a small buffer; large blocks go straight to
// the file. Every method returns false after the first failure, whose errno
// error() keeps (EFBIG when a 32-bit RVA would pass 4 GiB). Does not log.
class MinidumpFileWriter final {
 public:
  // |fd| is open for writing; |max_streams| directory entries are reserved.
  MinidumpFileWriter(int fd, std::uint32_t max_streams);
  MinidumpFileWriter(const MinidumpFileWriter&) = delete;
  MinidumpFileWriter& operator=(const MinidumpFileWriter&) = delete;

  // Offset of the next byte appended.
  std::uint64_t position() const { return end_; }
  int error() const { return error_; }

  // Appends |size| bytes that 32-bit RVAs will name; |where| receives their
  // location when given.
  bool Append(const void* data, std::size_t size, minidump::LocationDescriptor* where = nullptr);
  template <class T>
  bool AppendObject(const T& value, minidump::LocationDescriptor* where = nullptr) {
    return Append(&value, sizeof value, where);
  }
  // Appends |utf8| as a MINIDUMP_STRING in UTF-16 (invalid bytes become
  // U+FFFD) and gives its RVA.
  bool AppendString(std::string_view utf8, minidump::Rva* rva);
  // Pads with zeros to a multiple of |alignment|.
  bool Align(std::size_t alignment);
  // Appends bytes that may lie past 4 GiB (the Memory64List data).
  bool AppendLarge(const void* data, std::size_t size);

  // Adds a stream to the directory; false when the reserved entries are used.
  bool AddStream(std::uint32_t type, const minidump::LocationDescriptor& location);
  // Writes what is pending, then the directory and the header.
  bool Finish(std::uint64_t dump_flags, std::uint32_t time_date_stamp);

 private:
  bool Fail(int error);
  bool Flush();
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size);

  int fd_;
  std::uint32_t max_streams_;
  std::vector<minidump::Directory> directory_;
  CopyBuffer buffer_;          // its first pending_size_ bytes: those at pending_offset_
  std::size_t pending_size_ = 0;
  std::uint64_t pending_offset_;
  std::uint64_t end_;
  int error_ = 0;
};

// |utf8| in UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_MINIDUMP_FILE_WRITER_H_
