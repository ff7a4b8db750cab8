/*
 * Tests the ring reader on rings built in memory. Ring makes a sound one in the layout the reader
 * expects, Bytes shows it as the raw bytes that the reader takes, and the tests spoil single
 * fields in between. The expected notes are compared word for word in most cases, so a change of
 * their wording in the reader has to be made here too. The text format and the annotations are
 * tested on top of that.
 */
#include "crashreport/breadcrumb_ring_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "protocol/breadcrumb_ring.h"

namespace zq {
namespace {

using protocol::BreadcrumbRing;

// A ring holding breadcrumbs 0 .. count-1 as the client writes them:
// category "c<n>", message "m<n>", time 1000 * n.
std::unique_ptr<BreadcrumbRing> Ring(std::uint64_t count) {
  auto ring = std::make_unique<BreadcrumbRing>();
  std::memset(ring.get(), 0, sizeof *ring);
  ring->magic = protocol::kBreadcrumbRingMagic;
  ring->slot_count = protocol::kBreadcrumbSlots;
  ring->slot_size = sizeof(protocol::BreadcrumbSlot);
  ring->next = count;
  // All breadcrumbs are written in turn, so later laps overwrite earlier ones: with 100 slots and
  // a count of 250, slot 0 holds 0, then 100, and ends with 200.
  for (std::uint64_t n = 0; n < count; ++n) {
    auto& slot = ring->slots[n % protocol::kBreadcrumbSlots];
    // The even value marks a finished breadcrumb; 2 * n + 1 would mark one still being written.
    slot.sequence = 2 * n + 2;
    slot.time_ms = static_cast<std::int64_t>(1000 * n);
    // Clears what a longer text of an earlier lap would leave behind the new terminator.
    std::memset(slot.category, 0, sizeof slot.category);
    std::memset(slot.message, 0, sizeof slot.message);
    std::snprintf(slot.category, sizeof slot.category, "c%llu", static_cast<unsigned long long>(n));
    std::snprintf(slot.message, sizeof slot.message, "m%llu", static_cast<unsigned long long>(n));
  }
  return ring;
}

// The view does not own the ring, which must outlive it and anything cut from it.
std::string_view Bytes(const std::unique_ptr<BreadcrumbRing>& ring) {
  return {reinterpret_cast<const char*>(ring.get()), sizeof *ring};
}

TEST(BreadcrumbRingReader, TakesTheLastHundredOldestFirst) {
  // More than two laps: of 0 to 249 the last hundred remain, so the first one taken is 150.
  const auto ring = Ring(250);
  const BreadcrumbsRead read = ReadBreadcrumbRing(Bytes(ring));
  // An assertion, because front() and back() below must not be called on an empty vector.
  ASSERT_EQ(read.breadcrumbs.size(), 100u);
  EXPECT_EQ(read.note, "");
  EXPECT_EQ(read.breadcrumbs.front().number, 150u);
  EXPECT_EQ(read.breadcrumbs.front().category, "c150");
  EXPECT_EQ(read.breadcrumbs.back().message, "m249");
  EXPECT_EQ(read.breadcrumbs.back().time_ms, 249000);
}

TEST(BreadcrumbRingReader, TextIsOneLinePerBreadcrumbWithUtcTime) {
  std::vector<Breadcrumb> breadcrumbs(2);
  // One time with milliseconds that are not zero, and one at the very start of 1970, where each
  // part has to be padded with zeros.
  breadcrumbs[0] = {0, 1797586346123, "net", "GET /a"};
  breadcrumbs[1] = {1, 0, "ui", "click"};
  EXPECT_EQ(BreadcrumbsText(breadcrumbs),
            "2026-12-18T09:32:26.123Z\tnet\tGET /a\n1970-01-01T00:00:00.000Z\tui\tclick\n");
}

// A spoiled ring: what is whole is taken, the rest noted.
struct Spoiling {
  const char* name;
  std::function<void(BreadcrumbRing*)> spoil;
  // How many of the ring's ten breadcrumbs are still expected; spoiling one slot leaves nine.
  std::size_t taken;
  std::string note;
};

// Each case spoils a fresh ring of ten, so the cases do not affect each other. With next set to
// 1000 the reader looks for 900 to 999: slot 0 would need sequence 1802 but holds 2, and the slots
// never filled hold 0, so all hundred count as damaged. The impossible count and the header cases
// are refused before a slot is looked at, so their notes have no numbers.
TEST(BreadcrumbRingReader, HalfWrittenOrSpoiledRings) {
  const Spoiling cases[] = {
      {"one being written", [](BreadcrumbRing* r) { r->slots[9].sequence = 2 * 9 + 1; }, 9,
       "1 of 10 breadcrumbs not taken: 1 being written, 0 damaged"},
      {"sequence of another place", [](BreadcrumbRing* r) { r->slots[3].sequence = 2 * 103 + 2; }, 9,
       "1 of 10 breadcrumbs not taken: 0 being written, 1 damaged"},
      {"never written though counted", [](BreadcrumbRing* r) { r->slots[0].sequence = 0; }, 9,
       "1 of 10 breadcrumbs not taken: 0 being written, 1 damaged"},
      {"no terminator", [](BreadcrumbRing* r) { std::memset(r->slots[1].message, 'x', sizeof r->slots[1].message); },
       9, "1 of 10 breadcrumbs not taken: 0 being written, 1 damaged"},
      {"negative time", [](BreadcrumbRing* r) { r->slots[2].time_ms = -5; }, 9,
       "1 of 10 breadcrumbs not taken: 0 being written, 1 damaged"},
      {"time past 9999", [](BreadcrumbRing* r) { r->slots[2].time_ms = INT64_MAX; }, 9,
       "1 of 10 breadcrumbs not taken: 0 being written, 1 damaged"},
      {"count beyond the slots", [](BreadcrumbRing* r) { r->next = 1000; }, 0,
       "100 of 100 breadcrumbs not taken: 0 being written, 100 damaged"},
      {"impossible count", [](BreadcrumbRing* r) { r->next = UINT64_MAX; }, 0,
       "breadcrumb ring with an impossible count: not read"},
      {"wrong magic", [](BreadcrumbRing* r) { r->magic = 0; }, 0, "breadcrumb ring with a wrong header: not read"},
      {"wrong slot count", [](BreadcrumbRing* r) { r->slot_count = 1000000; }, 0,
       "breadcrumb ring with a wrong header: not read"},
      {"wrong slot size", [](BreadcrumbRing* r) { r->slot_size = 8; }, 0,
       "breadcrumb ring with a wrong header: not read"},
  };
  for (const Spoiling& spoiling : cases) {
    // Adds the case's name to a failure, which would otherwise show only the line inside the loop.
    SCOPED_TRACE(spoiling.name);
    auto ring = Ring(10);
    spoiling.spoil(ring.get());
    const BreadcrumbsRead read = ReadBreadcrumbRing(Bytes(ring));
    EXPECT_EQ(read.breadcrumbs.size(), spoiling.taken);
    EXPECT_EQ(read.note, spoiling.note);
  }
}

TEST(BreadcrumbRingReader, ControlCharactersAndBadUtf8AreMadeHarmless) {
  auto ring = Ring(1);
  // Seven bytes: six of text and the literal's terminator, which the reader needs to find. The tab
  // and the line break each become one space, and the lone 0xFF becomes the three bytes of U+FFFD.
  std::memcpy(ring->slots[0].message, "a\tb\nc\xff", 7);
  const BreadcrumbsRead read = ReadBreadcrumbRing(Bytes(ring));
  ASSERT_EQ(read.breadcrumbs.size(), 1u);
  EXPECT_EQ(read.breadcrumbs[0].message, "a b c\xEF\xBF\xBD");
}

TEST(BreadcrumbRingReader, WrongSizeIsNotRead) {
  const auto ring = Ring(3);
  // The ring itself is sound, so only the length can be the reason for the refusal. Size 0 and one
  // byte too few are the two ends of the range that is too short.
  for (const std::size_t size : {std::size_t{0}, sizeof(BreadcrumbRing) - 1}) {
    const BreadcrumbsRead read = ReadBreadcrumbRing(Bytes(ring).substr(0, size));
    EXPECT_TRUE(read.breadcrumbs.empty());
    EXPECT_NE(read.note.find("not read"), std::string::npos);
  }
}

TEST(BreadcrumbRingReader, AnnotationsCarryTextAndNote) {
  auto ring = Ring(2);
  // 3 is 2 * 1 + 1: breadcrumb 1 is still being written, so one is taken and one noted, and both
  // annotations appear.
  ring->slots[1].sequence = 3;
  AnnotationMap map;
  AddBreadcrumbAnnotations(Bytes(ring), "app", &map);
  EXPECT_EQ(map.at(kBreadcrumbsAnnotation), "1970-01-01T00:00:00.000Z\tc0\tm0\n");
  EXPECT_EQ(map.at(kBreadcrumbsNoteAnnotation), "1 of 2 breadcrumbs not taken: 1 being written, 0 damaged");
  AnnotationMap empty;
  // The temporary ring lives until the end of this statement, long enough for the view. A ring
  // without breadcrumbs adds neither key, not even an empty note.
  AddBreadcrumbAnnotations(Bytes(Ring(0)), "app", &empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zq
