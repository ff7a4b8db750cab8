// The buffers through which the crashed process's memory goes to the dump
// file.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_COPY_BUFFER_H_
#define ZQ_MINIDUMP_WRITER_LINUX_COPY_BUFFER_H_

#include <cstddef>

namespace zq::minidump_writer::dump {

// Anonymous memory mapped in huge pages where the system allows it and
// populated at once: filling a buffer of fresh 4 KiB pages costs one page
// fault each, microseconds apiece (tens under a hypervisor), which was most
// of a small dump's time. Falls back to ordinary pages.
class CopyBuffer final {
 public:
  // |size| bytes; data() is null when not even ordinary pages could be had.
  explicit CopyBuffer(std::size_t size);
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_COPY_BUFFER_H_
