/*
 * Works on two kernel objects that arrive as plain integer handles: it keeps a read-write view of
 * a section mapped for the lifetime of an object, and it sets an event. The handles themselves are
 * not closed here.
 */
#include "platform/handoff.h"

#include <windows.h>

namespace zq::platform {
namespace {

HANDLE ToHandle(NativeHandleValue value) {
  // Goes through uintptr_t so that the integer has the width of a pointer before it becomes one.
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

}  // namespace

ScopedMappedView::ScopedMappedView(NativeHandleValue mapping, std::size_t size) {
  if (size == 0) return;  // zero would map the whole section
  void* address = MapViewOfFile(ToHandle(mapping), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (address == nullptr) return;
  data_ = static_cast<std::uint8_t*>(address);
  size_ = size;
}

ScopedMappedView::~ScopedMappedView() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

bool SignalEvent(NativeHandleValue event) { return SetEvent(ToHandle(event)) != FALSE; }

NativeHandleValue InheritedSnapshotArea() { return kNoSnapshotArea; }

}  // namespace zq::platform
