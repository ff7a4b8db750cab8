// The two handles of the crash hand-off that the reporter itself uses: the
// shared 56-byte block and the release event.
#ifndef ZQ_PLATFORM_HANDOFF_H_
#define ZQ_PLATFORM_HANDOFF_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform_native.h"

namespace zq::platform {

// A read-write view of the first |size| bytes of a shared mapping, unmapped
// when destroyed. Windows: MapViewOfFile of a file-mapping handle. Linux:
// mmap of an inherited memfd.
class ScopedMappedView final {
 public:
  // Maps |size| bytes at offset 0 of |mapping|. Check valid() afterwards.
  ScopedMappedView(NativeHandleValue mapping, std::size_t size);
  ~ScopedMappedView();
  ScopedMappedView(const ScopedMappedView&) = delete;
  ScopedMappedView& operator=(const ScopedMappedView&) = delete;

  bool valid() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// No crash snapshot area (InheritedSnapshotArea).
inline constexpr NativeHandleValue kNoSnapshotArea = ~NativeHandleValue{0};

// The crash snapshot area that the crashed process's client handed over
// (Linux: fd 6 when it is open; the reporter checks its content), else
// kNoSnapshotArea (always on Windows).
NativeHandleValue InheritedSnapshotArea();

// Sets the release event of the hand-off. Windows: SetEvent. Linux: writes
// the 8-byte value 1 to the eventfd. Returns true on success; does not log.
bool SignalEvent(NativeHandleValue event);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_HANDOFF_H_
