// A bounds-checked reader of a minidump's header and stream directory.
#ifndef ZQ_MINIDUMP_MINIDUMP_DIRECTORY_H_
#define ZQ_MINIDUMP_MINIDUMP_DIRECTORY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zq::minidump {

// Most directory entries a dump may declare; more means a damaged file.
inline constexpr std::uint32_t kMaxStreams = 4096;

// Where a stream's data lies, as its directory entry says. The range is not
// checked against the file: callers decide what a stream past the end means.
struct StreamLocation {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

// Finds the one stream of |type| in the dump |file|. nullopt, with the reason
// in |why|, when the header is short or wrong (signature, version), the
// directory lies outside the file or has more than kMaxStreams entries, or
// the type occurs not exactly once.
std::optional<StreamLocation> FindStream(std::span<const std::uint8_t> file, std::uint32_t type,
                                         std::string* why);

// True when the byte range of |location| shares a byte with the header or
// the stream directory of the dump |file| (whose header FindStream accepted).
// Writing such a stream's data would damage the dump's own description.
bool OverlapsHeaderOrDirectory(std::span<const std::uint8_t> file, StreamLocation location);

}  // namespace zq::minidump

#endif  // ZQ_MINIDUMP_MINIDUMP_DIRECTORY_H_
