#include "breadcrumbs.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "crash_annotations_layout.h"
#include "zq_crash_breadcrumbs.h"

namespace zq::client {

static_assert(ZQ_CRASH_BREADCRUMB_SLOTS == protocol::kBreadcrumbSlots);
static_assert(ZQ_CRASH_BREADCRUMB_CATEGORY_SIZE == protocol::kBreadcrumbCategorySize);
static_assert(ZQ_CRASH_BREADCRUMB_MESSAGE_SIZE == protocol::kBreadcrumbMessageSize);

protocol::BreadcrumbRing g_breadcrumb_ring = {protocol::kBreadcrumbRingMagic,
                                              protocol::kBreadcrumbSlots,
                                              sizeof(protocol::BreadcrumbSlot),
                                              0,
                                              0,
                                              0,
                                              {}};

namespace {

// Copies |text| into |field|, cut at a character boundary so that the field
// keeps its terminator; the rest of the field is cleared.
void CopyCut(char* field, std::size_t size, const char* text) {
  std::size_t length = strnlen(text, size);
  if (length == size) {
    length = size - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field, text, length);
  std::memset(field + length, 0, size - length);
}

// The ring's object of the annotation list, put into it while the library
// loads.
AnnotationNode g_ring_node = {nullptr, protocol::kBreadcrumbAnnotationName, &g_breadcrumb_ring,
                              sizeof g_breadcrumb_ring, protocol::kBreadcrumbAnnotationType, 0};
const bool g_ring_published = (PublishAnnotationNode(&g_ring_node), true);

}  // namespace
}  // namespace zq::client

extern "C" int zq_crash_client_add_breadcrumb(const char* category, const char* message) {
  using zq::client::g_breadcrumb_ring;
  if (category == nullptr || message == nullptr) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  // The system clock's read goes through the vDSO: no system call.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t number = std::atomic_ref(g_breadcrumb_ring.next).fetch_add(1, std::memory_order_relaxed);
  zq::protocol::BreadcrumbSlot& slot = g_breadcrumb_ring.slots[number % zq::protocol::kBreadcrumbSlots];
  std::atomic_ref sequence(slot.sequence);
  sequence.store(2 * number + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  zq::client::CopyCut(slot.category, sizeof slot.category, category);
  zq::client::CopyCut(slot.message, sizeof slot.message, message);
  sequence.store(2 * number + 2, std::memory_order_release);
  return ZQ_CRASH_CLIENT_OK;
}
