// A whole file mapped into memory, and the minidump stream lookup over it.
#ifndef ZQ_PLATFORM_MAPPED_FILE_H_
#define ZQ_PLATFORM_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform_native.h"

namespace zq::platform {

// A view of a whole existing file, shared with other readers only while it
// is open. Windows: CreateFileW, CreateFileMappingA, MapViewOfFile. Linux:
// open and mmap (MAP_SHARED, so that writes reach the file).
class MappedFile final {
 public:
  enum class Status {
    kOk,
    kOpenFailed,  // the file could not be opened
    kMapFailed,   // no view (an empty file included)
  };

  // Maps |path| for reading, or for reading and writing. Check status().
  MappedFile(const std::string& path, bool writable);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  Status status() const { return status_; }
  // The platform's error code of a failed step (GetLastError or errno).
  std::int32_t error() const { return error_; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Writes the bytes [offset, offset + length) back to the file. False with
  // error() set on failure.
  bool Flush(std::size_t offset, std::size_t length);
  // Unmaps the view and closes the file; false with error() set when the
  // unmapping failed. Called by the destructor when not called before.
  bool Close();

 private:
  Status status_ = Status::kOpenFailed;
  std::int32_t error_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  NativeFile file_;
  void* mapping_ = nullptr;  // Windows: the file-mapping handle
};

// Finds the one stream of |type| in a mapped minidump. Windows:
// MiniDumpReadDumpStream. Linux: the project's directory reader. False with
// the platform's error code when there is no such stream or no minidump.
bool FindMinidumpStream(const MappedFile& file, std::uint32_t type, std::uint32_t* rva,
                        std::uint32_t* size, std::int32_t* error);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_MAPPED_FILE_H_
