/*
 * Maps a whole file into memory, read-only or writable, and locates streams of a minidump inside
 * such a mapping. The constructor acquires file, section and view in that order, keeping the error
 * code of the step that failed, and Close releases them in reverse. The stream lookup turns the
 * pointer it gets from dbghelp into an offset from the start of the view.
 */
#include "platform/mapped_file.h"

#include <windows.h>
#include <dbghelp.h>

#include "minidump/minidump_directory.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {

MappedFile::MappedFile(const std::string& path, bool writable) : file_(INVALID_HANDLE_VALUE) {
  file_ = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    error_ = static_cast<std::int32_t>(GetLastError());
    return;
  }
  // Set ahead of the remaining steps, so that each early return below reports a mapping failure.
  status_ = Status::kMapFailed;
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file_, &length) || length.QuadPart <= 0) {
    // A section cannot be made from an empty file; length 0 gets the code that CreateFileMapping
    // itself gives for one.
    error_ = static_cast<std::int32_t>(length.QuadPart == 0 ? ERROR_FILE_INVALID : GetLastError());
    return;
  }
  mapping_ = CreateFileMappingA(file_, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0,
                                nullptr);
  if (mapping_ == nullptr) {
    error_ = static_cast<std::int32_t>(GetLastError());
    return;
  }
  void* view = MapViewOfFile(mapping_, writable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ,
                             0, 0, 0);
  if (view == nullptr) {
    error_ = static_cast<std::int32_t>(GetLastError());
    return;
  }
  data_ = static_cast<std::uint8_t*>(view);
  size_ = static_cast<std::size_t>(length.QuadPart);
  status_ = Status::kOk;
}

MappedFile::~MappedFile() { Close(); }

bool MappedFile::Flush(std::size_t offset, std::size_t length) {
  if (FlushViewOfFile(data_ + offset, length)) return true;
  error_ = static_cast<std::int32_t>(GetLastError());
  return false;
}

// Each member returns to its empty value once released, so the destructor can run this again after
// an explicit call. Only a failed unmapping makes the result false.
bool MappedFile::Close() {
  bool unmapped = true;
  if (data_ != nullptr && !UnmapViewOfFile(data_)) {
    error_ = static_cast<std::int32_t>(GetLastError());
    unmapped = false;
  }
  data_ = nullptr;
  if (mapping_ != nullptr) CloseHandle(mapping_);
  mapping_ = nullptr;
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  return unmapped;
}

bool FindMinidumpStream(const MappedFile& file, std::uint32_t type, std::uint32_t* rva,
                        std::uint32_t* size, std::int32_t* error) {
  // dbghelp trusts the directory it is given: a damaged file is refused by
  // the bounds-checked reader before dbghelp looks at it.
  if (!minidump::FindStream({file.data(), file.size()}, type, nullptr)) {
    *error = ERROR_NOT_FOUND;
    return false;
  }
  void* stream = nullptr;
  ULONG stream_size = 0;
  if (!MiniDumpReadDumpStream(file.data(), type, nullptr, &stream, &stream_size)) {
    *error = static_cast<std::int32_t>(GetLastError());
    return false;
  }
  // Success without a pointer becomes offset 0 and size 0, since subtracting the view's base from
  // null would give a meaningless offset.
  if (stream == nullptr) {
    *rva = 0;
    *size = 0;
    return true;
  }
  *rva = static_cast<std::uint32_t>(static_cast<std::uint8_t*>(stream) - file.data());
  *size = stream_size;
  return true;
}

}  // namespace zq::platform
