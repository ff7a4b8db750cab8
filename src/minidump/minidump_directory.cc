/*
 * Locates one stream of a dump held in memory, and tells whether a stream's bytes collide with the
 * dump's own structures. The header is copied out and checked first, because its directory offset
 * and count steer the scan that follows. The overlap test reads the header afresh without judging
 * signature or version, so it relies on a lookup having succeeded before.
 */
#include "minidump/minidump_directory.h"

#include <cstring>

#include "minidump/minidump_format.h"

namespace zq::minidump {

std::optional<StreamLocation> FindStream(std::span<const std::uint8_t> file, std::uint32_t type,
                                         std::string* why) {
  const auto fail = [why](std::string reason) -> std::optional<StreamLocation> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  Header header;
  if (file.size() < sizeof header) {
    return fail("file of " + std::to_string(file.size()) + " bytes is shorter than a header");
  }
  std::memcpy(&header, file.data(), sizeof header);
  if (header.signature != kHeaderSignature) return fail("not a minidump signature");
  if ((header.version & 0xffff) != kHeaderVersion) return fail("unknown minidump version");
  if (header.number_of_streams > kMaxStreams) {
    return fail(std::to_string(header.number_of_streams) + " streams, more than " +
                std::to_string(kMaxStreams));
  }
  // Summed in 64 bits so that a large offset cannot wrap: 0xfffffff0 with two entries ends at
  // 0x100000008, not at 8, and is refused below.
  const std::uint64_t directory_end = std::uint64_t{header.stream_directory_rva} +
                                      std::uint64_t{header.number_of_streams} * sizeof(Directory);
  if (directory_end > file.size()) {
    return fail("stream directory ends at " + std::to_string(directory_end) + ", past the file's " +
                std::to_string(file.size()) + " bytes");
  }
  std::optional<StreamLocation> found;
  for (std::uint32_t i = 0; i < header.number_of_streams; ++i) {
    Directory entry;
    // Copied, not cast, since the offset comes from the file and need not be aligned.
    std::memcpy(&entry, file.data() + header.stream_directory_rva + i * sizeof(Directory),
                sizeof entry);
    if (entry.stream_type != type) continue;
    // The scan goes on after a match in order to catch a duplicate.
    if (found) return fail("more than one stream of type " + std::to_string(type));
    // The entry stores size before offset; the result has them the other way round.
    found = StreamLocation{entry.location.rva, entry.location.data_size};
  }
  if (!found) return fail("no stream of type " + std::to_string(type));
  return found;
}

bool OverlapsHeaderOrDirectory(std::span<const std::uint8_t> file, StreamLocation location) {
  Header header;
  if (file.size() < sizeof header) return true;
  std::memcpy(&header, file.data(), sizeof header);
  const std::uint64_t begin = location.rva;
  const std::uint64_t end = begin + location.size;
  const std::uint64_t directory = header.stream_directory_rva;
  const std::uint64_t directory_end =
      directory + std::uint64_t{header.number_of_streams} * sizeof(Directory);
  // Ranges are half-open: a stream that begins at 32, where the header ends, does not touch it.
  const auto overlaps = [&](std::uint64_t from, std::uint64_t to) { return begin < to && from < end; };
  return overlaps(0, sizeof header) || overlaps(directory, directory_end);
}

}  // namespace zq::minidump
