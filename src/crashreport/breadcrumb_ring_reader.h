// The breadcrumbs read out of a crashed process: its ring's bytes (untrusted)
// turned into the text that the crash's annotations carry.
#ifndef ZQ_CRASHREPORT_BREADCRUMB_RING_READER_H_
#define ZQ_CRASHREPORT_BREADCRUMB_RING_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dump_comment/annotation_map.h"

namespace zq {

// The annotations that carry the breadcrumbs and what the reader noted.
inline constexpr char kBreadcrumbsAnnotation[] = "breadcrumbs";
inline constexpr char kBreadcrumbsNoteAnnotation[] = "breadcrumbs_note";

// One breadcrumb taken whole from the ring.
struct Breadcrumb {
  std::uint64_t number = 0;  // its number in the ring's count, from 0
  std::int64_t time_ms = 0;  // milliseconds since 1970-01-01 UTC
  std::string category;      // valid UTF-8 without control characters
  std::string message;       // likewise
};

// What a ring's bytes gave: the whole breadcrumbs, oldest first, and a note
// on what was not taken (empty when everything was).
struct BreadcrumbsRead {
  std::vector<Breadcrumb> breadcrumbs;
  std::string note;
};

// Reads the ring in |bytes|: every field checked (size, magic, slot count
// and size, count of breadcrumbs, each slot's sequence against its place,
// times, terminators); a slot being written or not matching its place is
// left out and counted in the note; a ring that fails the header checks
// gives no breadcrumbs and a note saying why.
BreadcrumbsRead ReadBreadcrumbRing(std::string_view bytes);

// The breadcrumbs as the annotation's text: one line each, oldest first,
// "<UTC time, ISO 8601 with milliseconds>\t<category>\t<message>\n".
std::string BreadcrumbsText(const std::vector<Breadcrumb>& breadcrumbs);

// Reads the ring in |bytes| (published by module |module_name|) into the
// annotations kBreadcrumbsAnnotation (when any breadcrumb was whole) and
// kBreadcrumbsNoteAnnotation (when something was not taken), and writes a
// message for the note.
void AddBreadcrumbAnnotations(std::string_view bytes, const std::string& module_name, AnnotationMap* map);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_BREADCRUMB_RING_READER_H_
