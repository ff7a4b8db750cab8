// The ELF note walk over an image in a simulated process memory: how the
// dump finds a module's build id and the annotation reader finds a module's
// info record, in memory that the crashed process controls.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "platform/linux/elf_image.h"

namespace zq::fuzz {
namespace {

constexpr std::size_t kNotesPageSize = 4096;
constexpr std::size_t kPages = 16;

}  // namespace

// The first two bytes mark unreadable pages (bit i: page i); the rest is the
// image from offset 0, at most 16 pages.
int ElfNotesFuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned unreadable = data[0] | (data[1] << 8);
  const std::string_view image(reinterpret_cast<const char*>(data) + 2,
                               std::min(size - 2, kPages * kNotesPageSize));
  std::size_t reads = 0;
  const platform::dump::ImageReader read = [&](std::uint64_t offset, void* out, std::size_t n) {
    ++reads;
    ZQ_FUZZ_CHECK(n <= std::max(platform::dump::kMaxNoteSegmentSize,
                                platform::dump::kMaxProgramHeaders * sizeof(Elf64_Phdr)));
    if (offset > image.size() || n > image.size() - offset) return false;
    for (std::uint64_t page = offset / kNotesPageSize; n > 0 && page <= (offset + n - 1) / kNotesPageSize; ++page) {
      if ((unreadable >> page) & 1) return false;
    }
    std::memcpy(out, image.data() + offset, n);
    return true;
  };

  for (const bool mapped : {false, true}) {
    reads = 0;
    std::size_t visits = 0;
    const bool stopped = platform::dump::VisitElfNotes(read, mapped, [&](const platform::dump::ElfNote& note) {
      ++visits;
      // A note's bytes are the image's bytes where it says they lie.
      ZQ_FUZZ_CHECK(note.desc_offset <= image.size() &&
                    note.desc.size() <= image.size() - note.desc_offset);
      ZQ_FUZZ_CHECK(note.desc == image.substr(note.desc_offset, note.desc.size()));
      ZQ_FUZZ_CHECK(note.name.size() + note.desc.size() <= platform::dump::kMaxNoteSegmentSize);
      return false;
    });
    ZQ_FUZZ_CHECK(!stopped);
    // The ELF header, the program headers, then one read per note segment.
    ZQ_FUZZ_CHECK(reads <= 2 + platform::dump::kMaxProgramHeaders);
    ZQ_FUZZ_CHECK(visits <= platform::dump::kMaxProgramHeaders *
                                (platform::dump::kMaxNoteSegmentSize / sizeof(Elf64_Nhdr)));
    // A visit that answers true ends the walk at once.
    std::size_t until_stop = 0;
    const bool found = platform::dump::VisitElfNotes(
        read, mapped, [&](const platform::dump::ElfNote&) { return ++until_stop == 1; });
    ZQ_FUZZ_CHECK(found == (visits > 0));
    ZQ_FUZZ_CHECK(until_stop == std::min<std::size_t>(visits, 1));
  }
  return 0;
}

}  // namespace zq::fuzz
