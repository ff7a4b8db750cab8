#include "minidump_writer/linux/copy_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace zq::minidump_writer::dump {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

}  // namespace

CopyBuffer::CopyBuffer(std::size_t size) {
  // Room to start on a huge page's boundary.
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  mapping_size_ = rounded + kHugePage;
  void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    mapping_size_ = 0;
    return;
  }
  mapping_ = mapping;
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  data_ = reinterpret_cast<char*>((start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1});
  size_ = size;
  // Both are advice: refused (an older kernel, huge pages off), the buffer
  // still works with ordinary pages faulted in as it fills.
  madvise(data_, rounded, MADV_HUGEPAGE);
  madvise(data_, size, MADV_POPULATE_WRITE);
}

CopyBuffer::~CopyBuffer() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

}  // namespace zq::minidump_writer::dump
