/*
 * Checks the raw bytes of a breadcrumb ring and turns the slots that are whole into annotation
 * text. AddBreadcrumbAnnotations hands the bytes to ReadBreadcrumbRing, which tests size, header
 * and count before it walks the slots, and then passes the result to BreadcrumbsText. A wrong
 * header or count rejects the whole ring, while a bad slot costs only itself and is counted in the
 * note. Nothing is kept between calls.
 */
#include "crashreport/breadcrumb_ring_reader.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "log/logging.h"
#include "protocol/breadcrumb_ring.h"

namespace zq {
namespace {

using protocol::BreadcrumbRing;
using protocol::BreadcrumbSlot;

// Times from 1970 to the end of year 9999: anything else is damage.
constexpr std::int64_t kLatestTimeMs = 253402300799999;

// The text of a field, or false when it has no terminator; control
// characters become spaces, invalid UTF-8 the replacement character.
bool FieldText(const char* field, std::size_t size, std::string* text) {
  // The search is bounded by the field's size, so a missing terminator cannot lead into the next
  // field.
  const void* end = std::memchr(field, 0, size);
  if (end == nullptr) return false;
  *text = SanitizeUtf8(std::string_view(field, static_cast<const char*>(end) - field));
  // Bytes of multi-byte UTF-8 characters are all 0x80 or more, so this changes single characters
  // only. It also keeps tabs and line breaks out of the text, where BreadcrumbsText uses them as
  // separators.
  for (char& c : *text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return true;
}

}  // namespace

BreadcrumbsRead ReadBreadcrumbRing(std::string_view bytes) {
  BreadcrumbsRead read;
  // The exact size is what keeps the memcpy and the slot accesses below within bounds.
  if (bytes.size() != sizeof(BreadcrumbRing)) {
    read.note = "breadcrumb ring of " + std::to_string(bytes.size()) + " bytes, not " +
                std::to_string(sizeof(BreadcrumbRing)) + ": not read";
    return read;
  }
  // A copy: the slots are read aligned, whatever the bytes' address.
  auto ring = std::make_unique<BreadcrumbRing>();
  std::memcpy(ring.get(), bytes.data(), sizeof *ring);
  if (ring->magic != protocol::kBreadcrumbRingMagic || ring->slot_count != protocol::kBreadcrumbSlots ||
      ring->slot_size != sizeof(BreadcrumbSlot)) {
    read.note = "breadcrumb ring with a wrong header: not read";
    return read;
  }
  const std::uint64_t count = ring->next;
  // Keeps 2 * number + 2 from overflowing in the loop, and with it the comparisons of sequences
  // meaningful.
  if (count > UINT64_MAX / 2 - protocol::kBreadcrumbSlots) {
    read.note = "breadcrumb ring with an impossible count: not read";
    return read;
  }
  // Only the last lap is still in the ring. With 100 slots, a count of 250 starts at 150 and a
  // count of 10 at 0.
  const std::uint64_t first = count > protocol::kBreadcrumbSlots ? count - protocol::kBreadcrumbSlots : 0;
  std::uint64_t being_written = 0;
  std::uint64_t damaged = 0;
  for (std::uint64_t number = first; number < count; ++number) {
    const BreadcrumbSlot& slot = ring->slots[number % protocol::kBreadcrumbSlots];
    // Breadcrumb n has sequence 2n + 1 while it is written and 2n + 2 when it is whole: 19, then
    // 20, for number 9. A slot left from another lap has a sequence that matches neither and
    // counts as damaged.
    if (slot.sequence == 2 * number + 1) {
      ++being_written;
      continue;
    }
    Breadcrumb breadcrumb;
    breadcrumb.number = number;
    breadcrumb.time_ms = slot.time_ms;
    // The time is checked here because BreadcrumbsText formats it without a check of its own. A
    // breadcrumb whose second text fails is dropped with the first already filled in.
    if (slot.sequence != 2 * number + 2 || slot.time_ms < 0 || slot.time_ms > kLatestTimeMs ||
        !FieldText(slot.category, sizeof slot.category, &breadcrumb.category) ||
        !FieldText(slot.message, sizeof slot.message, &breadcrumb.message)) {
      ++damaged;
      continue;
    }
    read.breadcrumbs.push_back(std::move(breadcrumb));
  }
  if (being_written + damaged != 0) {
    read.note = std::to_string(being_written + damaged) + " of " + std::to_string(count - first) +
                " breadcrumbs not taken: " + std::to_string(being_written) + " being written, " +
                std::to_string(damaged) + " damaged";
  }
  return read;
}

std::string BreadcrumbsText(const std::vector<Breadcrumb>& breadcrumbs) {
  std::string text;
  for (const Breadcrumb& breadcrumb : breadcrumbs) {
    const std::chrono::sys_time<std::chrono::milliseconds> time{std::chrono::milliseconds(breadcrumb.time_ms)};
    // The whole days give the date and the remainder the clock: 90061001 ms is one day and 3661001
    // ms, so 1970-01-02T01:01:01.001Z.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{time - day};
    // A stamp with a four-digit year takes 24 characters and the terminator.
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    text += stamp;
    text += '\t';
    text += breadcrumb.category;
    text += '\t';
    text += breadcrumb.message;
    text += '\n';
  }
  return text;
}

void AddBreadcrumbAnnotations(std::string_view bytes, const std::string& module_name, AnnotationMap* map) {
  const BreadcrumbsRead read = ReadBreadcrumbRing(bytes);
  // A ring that gives no breadcrumbs leaves an earlier module's text in the map; one that does
  // replaces it. The note is handled separately in the same way.
  if (!read.breadcrumbs.empty()) (*map)[kBreadcrumbsAnnotation] = BreadcrumbsText(read.breadcrumbs);
  if (!read.note.empty()) {
    (*map)[kBreadcrumbsNoteAnnotation] = read.note;
    PrintMessage("[zq_crash] %s, from %s", read.note.c_str(), module_name.c_str());
  }
}

}  // namespace zq
