// What the dump needs from the ELF images of a process: build ids and the
// dynamic linker's list of loaded objects. Everything read from the
// process is untrusted: sizes are checked and walks are capped.
#ifndef ZQ_PLATFORM_LINUX_ELF_IMAGE_H_
#define ZQ_PLATFORM_LINUX_ELF_IMAGE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::platform::dump {

class ProcessMemory;
class MappingTable;

// Reads |size| bytes at |offset| of an image (file offsets for a file,
// offsets from the load origin for a mapped image); false when they cannot
// all be read.
using ImageReader = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

// One note of an image's PT_NOTE segments, valid during the visit only.
struct ElfNote {
  std::uint32_t type = 0;
  std::string_view name;          // n_namesz bytes, the terminating zero included
  std::string_view desc;          // the descriptor's bytes
  std::uint64_t desc_offset = 0;  // where the descriptor lies, as |read| counts
};

// Reads the program headers of the little-endian 64-bit ELF image that
// |read| reads and hands each note of its PT_NOTE segments to |visit|, in
// order, until |visit| returns true. In a |mapped| image, offsets count from
// the load origin (the first PT_LOAD's address less its file offset). At
// most kMaxProgramHeaders headers and kMaxNoteSegmentSize bytes of a segment
// are read; a note that runs past its segment ends that segment's walk.
// True when some visit returned true.
bool VisitElfNotes(const ImageReader& read, bool mapped,
                   const std::function<bool(const ElfNote&)>& visit);

inline constexpr std::size_t kMaxProgramHeaders = 256;
inline constexpr std::size_t kMaxNoteSegmentSize = 64 * 1024;

// The longest build id kept (the usual SHA-1 ones have 20 bytes).
inline constexpr std::size_t kMaxBuildIdSize = 64;

// The GNU build id (NT_GNU_BUILD_ID note) of the ELF image whose first
// page is mapped at |base| in the process, read from its PT_NOTE segments in
// memory; empty when there is none.
std::vector<std::uint8_t> BuildIdFromMemory(ProcessMemory& memory, const MappingTable& mappings,
                                            std::uint64_t base);

// The same, read from the ELF file at |path|; empty when there is none or
// the file is not a regular file.
std::vector<std::uint8_t> BuildIdFromFile(const std::string& path);

// One struct link_map of the dynamic linker's list.
struct LinkMapEntry {
  std::uint64_t addr = 0;  // load bias
  std::string name;
  std::uint64_t ld = 0;  // the object's dynamic section
};

// The dynamic linker's r_debug and its list of loaded objects.
struct DynamicLinkerState {
  std::uint32_t version = 0;
  std::uint64_t brk = 0;
  std::uint64_t ldbase = 0;
  std::uint64_t dynamic = 0;    // address of the main executable's dynamic section
  std::string dynamic_section;  // its bytes
  std::vector<LinkMapEntry> objects;
};

inline constexpr std::size_t kMaxLinkMapEntries = 2048;
inline constexpr std::size_t kMaxLinkMapNameSize = 4096;

// Finds r_debug through the DT_DEBUG entry of the main executable's dynamic
// section (located through AT_PHDR of the auxiliary vector |auxv|, the bytes
// of /proc/<pid>/auxv) and walks its list: at most kMaxLinkMapEntries
// entries, names cut at kMaxLinkMapNameSize bytes. nullopt when there is no
// such list (a static executable) or it cannot be read.
std::optional<DynamicLinkerState> ReadDynamicLinkerState(ProcessMemory& memory,
                                                         const MappingTable& mappings,
                                                         std::string_view auxv);

// The value of entry |type| in the auxiliary vector |auxv|, or 0.
std::uint64_t AuxvValue(std::string_view auxv, std::uint64_t type);

}  // namespace zq::platform::dump

#endif  // ZQ_PLATFORM_LINUX_ELF_IMAGE_H_
