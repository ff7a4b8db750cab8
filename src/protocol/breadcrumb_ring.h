// The breadcrumb ring: the last events an application recorded, in a fixed
// block of its memory that the reporter reads out of the crashed process.
// The block is published as one object of the annotation list (type
// kBreadcrumbAnnotationType, name kBreadcrumbAnnotationName, value the whole
// ring), so readers that know only string annotations pass over it.
// x86-64 little-endian layout; written by the client, read as untrusted bytes.
#ifndef ZQ_PROTOCOL_BREADCRUMB_RING_H_
#define ZQ_PROTOCOL_BREADCRUMB_RING_H_

#include <cstddef>
#include <cstdint>

namespace zq::protocol {

inline constexpr std::uint16_t kBreadcrumbAnnotationType = 0x5A42;
inline constexpr char kBreadcrumbAnnotationName[] = "zq_breadcrumbs";
inline constexpr std::uint32_t kBreadcrumbRingMagic = 0x5A514252;  // "RBQZ" in memory
inline constexpr std::uint32_t kBreadcrumbSlots = 100;
// Field sizes with their terminator: longer texts are cut.
inline constexpr std::size_t kBreadcrumbCategorySize = 24;
inline constexpr std::size_t kBreadcrumbMessageSize = 152;

// One breadcrumb. |sequence| tells its state: 0 never written; 2n+1 while
// breadcrumb number n (counted from 0) is written into it; 2n+2 once it is
// whole. A reader takes a slot only when its sequence says "whole" and
// matches the slot's place in the ring.
struct BreadcrumbSlot {
  std::uint64_t sequence;
  std::int64_t time_ms;  // milliseconds since 1970-01-01 UTC
  char category[kBreadcrumbCategorySize];
  char message[kBreadcrumbMessageSize];
};
static_assert(sizeof(BreadcrumbSlot) == 192);

// The ring: breadcrumb n lives in slots[n % kBreadcrumbSlots]; |next| is the
// number of breadcrumbs claimed so far (the next one's number).
struct BreadcrumbRing {
  std::uint32_t magic;
  std::uint32_t slot_count;
  std::uint32_t slot_size;
  std::uint32_t reserved;
  std::uint64_t next;
  std::uint64_t reserved2;
  BreadcrumbSlot slots[kBreadcrumbSlots];
};
static_assert(sizeof(BreadcrumbRing) == 32 + 100 * 192);
// The ring must fit the largest annotation value a reader takes (20480 bytes).
static_assert(sizeof(BreadcrumbRing) <= 20480);

}  // namespace zq::protocol

#endif  // ZQ_PROTOCOL_BREADCRUMB_RING_H_
