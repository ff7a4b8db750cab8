// The mappings of a process as /proc/<pid>/maps lists them.
#ifndef ZQ_PLATFORM_LINUX_PROC_MAPS_H_
#define ZQ_PLATFORM_LINUX_PROC_MAPS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::platform::dump {

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t offset = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  bool shared = false;
  std::uint32_t device_major = 0;
  std::uint32_t device_minor = 0;
  std::uint64_t inode = 0;
  std::string path;  // a file, "[stack]", "[heap]", "[vdso]", ... or empty

  std::uint64_t size() const { return end - start; }
  // A mapping of a file (its path absolute and an inode).
  bool IsFile() const { return inode != 0 && !path.empty() && path[0] == '/'; }
  // Anonymous memory: no file, or the kernel's names for such memory.
  bool IsAnonymous() const;
  // True when the content may be read for a dump: readable, and neither a
  // device (reads may have side effects) nor [vvar]/[vsyscall].
  bool IsDumpable() const;
  // |path| without the " (deleted)" that the kernel appends to removed files.
  std::string_view FilePath() const;
};

// The mappings listed in |text| in its order (ascending addresses). Lines
// that do not parse are skipped.
std::vector<Mapping> ParseProcMaps(std::string_view text);

// Sorted mappings with address look-ups.
class MappingTable final {
 public:
  MappingTable() = default;
  explicit MappingTable(std::vector<Mapping> mappings);

  const std::vector<Mapping>& mappings() const { return mappings_; }
  // The mapping that holds |address|, or null.
  const Mapping* Find(std::uint64_t address) const;
  // The first mapping that starts above |address|, or null.
  const Mapping* FindAbove(std::uint64_t address) const;
  // True when every byte of [address, address + size) lies in dumpable
  // mappings. Every address taken from the process is checked with this
  // before it is read.
  bool IsDumpableRange(std::uint64_t address, std::uint64_t size) const;
  // How many bytes from |address| on lie in dumpable mappings without a gap.
  std::uint64_t DumpableBytesFrom(std::uint64_t address) const;

 private:
  std::vector<Mapping> mappings_;
};

}  // namespace zq::platform::dump

#endif  // ZQ_PLATFORM_LINUX_PROC_MAPS_H_
