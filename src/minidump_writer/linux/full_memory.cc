#include "minidump_writer/linux/full_memory.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <string>

#include "minidump/minidump_format.h"
#include "minidump_writer/linux/minidump_file_writer.h"
#include "minidump_writer/linux/range_reader.h"
#include "platform/linux/process_memory.h"

namespace zq::minidump_writer::dump {
namespace {

// pagemap entries read per call (8 bytes each).
constexpr std::size_t kPageMapBatch = 64 * 1024;
constexpr std::uint64_t kPagePresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kPageSwapped = std::uint64_t{1} << 62;

// The kernel's range query of the pagemap (Linux 6.7): the system headers
// may predate it, so its interface is spelt here.
struct PageRegion {
  std::uint64_t start, end, categories;
};
struct PageMapScanArgument {
  std::uint64_t size = sizeof(PageMapScanArgument);
  std::uint64_t flags = 0;
  std::uint64_t start = 0, end = 0, walk_end = 0;
  std::uint64_t vec = 0, vec_len = 0, max_pages = 0;
  std::uint64_t category_inverted = 0, category_mask = 0, category_anyof_mask = 0, return_mask = 0;
};
constexpr unsigned long kPageMapScan = _IOWR('f', 16, PageMapScanArgument);
constexpr std::uint64_t kScanPresent = std::uint64_t{1} << 3;
constexpr std::uint64_t kScanSwapped = std::uint64_t{1} << 4;
// Regions taken per query.
constexpr std::size_t kScanBatch = 4096;

// /proc/<pid>/pagemap: which pages of a range are in memory or swap. Asks
// the kernel for the populated runs when it can, else reads one entry a
// page.
class PageMap final {
 public:
  explicit PageMap(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/pagemap";
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~PageMap() {
    if (fd_ >= 0) close(fd_);
  }
  PageMap(const PageMap&) = delete;
  PageMap& operator=(const PageMap&) = delete;

  // Appends the populated runs of [start, end) to |out|; false when the
  // pagemap cannot be read (|out| is then unchanged).
  bool Scan(std::uint64_t start, std::uint64_t end, std::vector<MemoryRange>* out) {
    if (fd_ < 0) return false;
    if (range_query_ && ScanRanges(start, end, out)) return true;
    if (entries_.empty()) entries_.resize(kPageMapBatch);
    std::vector<MemoryRange> runs;
    for (std::uint64_t page = start / kPage; page < end / kPage;) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(end / kPage - page, kPageMapBatch));
      const ssize_t n = pread(fd_, entries_.data(), count * 8, static_cast<off_t>(page * 8));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || n % 8 != 0) return false;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / 8; ++i) {
        if ((entries_[i] & (kPagePresent | kPageSwapped)) == 0) continue;
        const std::uint64_t at = (page + i) * kPage;
        if (!runs.empty() && at <= runs.back().end + kJoinGap)
          runs.back().end = at + kPage;
        else
          runs.push_back({at, at + kPage});
      }
      page += static_cast<std::uint64_t>(n) / 8;
    }
    out->insert(out->end(), runs.begin(), runs.end());
    return true;
  }

 private:
  static constexpr std::uint64_t kPage = 4096;

  // Scan by the kernel's range query: the same runs, joined alike, at a
  // cost per run instead of per page. False (the query is then not tried
  // again) when the kernel lacks it.
  bool ScanRanges(std::uint64_t start, std::uint64_t end, std::vector<MemoryRange>* out) {
    if (regions_.empty()) regions_.resize(kScanBatch);
    std::vector<MemoryRange> runs;
    for (std::uint64_t at = start; at < end;) {
      PageMapScanArgument query;
      query.start = at;
      query.end = end;
      query.vec = reinterpret_cast<std::uintptr_t>(regions_.data());
      query.vec_len = regions_.size();
      query.category_anyof_mask = kScanPresent | kScanSwapped;
      query.return_mask = kScanPresent | kScanSwapped;
      const int n = ioctl(fd_, kPageMapScan, &query);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || static_cast<std::size_t>(n) > regions_.size() || query.walk_end <= at) {
        range_query_ = false;
        return false;
      }
      for (int i = 0; i < n; ++i) {
        const PageRegion& region = regions_[static_cast<std::size_t>(i)];
        if (region.end <= region.start) continue;
        if (!runs.empty() && region.start <= runs.back().end + kJoinGap)
          runs.back().end = std::max(runs.back().end, region.end);
        else
          runs.push_back({region.start, region.end});
      }
      at = query.walk_end;
    }
    out->insert(out->end(), runs.begin(), runs.end());
    return true;
  }

  int fd_ = -1;
  bool range_query_ = true;
  std::vector<std::uint64_t> entries_;
  std::vector<PageRegion> regions_;
};

std::uint32_t Protection(const Mapping& m) {
  if (!m.readable && !m.writable && !m.executable) return minidump::kPageNoAccess;
  if (m.executable) {
    if (m.writable) return minidump::kPageExecuteReadWrite;
    return m.readable ? minidump::kPageExecuteRead : minidump::kPageExecute;
  }
  return m.writable ? minidump::kPageReadWrite : minidump::kPageReadOnly;
}

}  // namespace

std::vector<MemoryRange> PlanFullMemory(pid_t pid, const MappingTable& mappings) {
  PageMap pagemap(pid);
  std::vector<MemoryRange> ranges;
  for (const Mapping& m : mappings.mappings()) {
    if (!m.IsDumpable()) continue;
    if (!m.IsAnonymous() && !m.shared) {
      ranges.push_back({m.start, m.end});
      continue;
    }
    if (m.size() > kMaxScannedMapping) continue;
    if (!pagemap.Scan(m.start, m.end, &ranges) && m.size() <= kMaxUnscannedMapping)
      ranges.push_back({m.start, m.end});
  }
  return ranges;
}

bool WriteMemoryInfoList(MinidumpFileWriter& writer, const MappingTable& mappings,
                         const std::vector<ModuleInfo>& modules) {
  const std::vector<Mapping>& maps = mappings.mappings();
  std::vector<minidump::MemoryInfo> entries(maps.size());
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    minidump::MemoryInfo& e = entries[i];
    e = {};
    e.base_address = m.start;
    e.allocation_base = m.start;
    e.region_size = m.size();
    e.state = minidump::kMemCommit;
    e.protect = e.allocation_protect = Protection(m);
    e.type = m.IsAnonymous() && !m.shared ? minidump::kMemPrivate : minidump::kMemMapped;
  }
  for (const ModuleInfo& module : modules) {
    for (std::size_t j = module.first_mapping; j <= module.last_mapping && j < entries.size();
         ++j) {
      entries[j].allocation_base = module.base;
      entries[j].type = minidump::kMemImage;
    }
  }
  const minidump::MemoryInfoListHeader header{sizeof(minidump::MemoryInfoListHeader),
                                              sizeof(minidump::MemoryInfo), entries.size()};
  minidump::LocationDescriptor where{};
  if (!writer.Align(8) || !writer.AppendObject(header, &where) ||
      !writer.Append(entries.data(), entries.size() * sizeof(minidump::MemoryInfo)))
    return false;
  where.data_size =
      static_cast<std::uint32_t>(sizeof header + entries.size() * sizeof(minidump::MemoryInfo));
  return writer.AddStream(minidump::kMemoryInfoListStream, where);
}

bool WriteMemory64List(MinidumpFileWriter& writer, pid_t pid, ProcessMemory& memory,
                       const std::vector<MemoryRange>& ranges, char* buffer,
                       std::size_t buffer_size) {
  std::vector<minidump::MemoryDescriptor64> descriptors;
  descriptors.reserve(ranges.size());
  for (const MemoryRange& r : ranges) descriptors.push_back({r.start, r.end - r.start});
  if (!writer.Align(8)) return false;
  const std::uint64_t list_size = sizeof(minidump::Memory64ListHeader) +
                                  descriptors.size() * sizeof(minidump::MemoryDescriptor64);
  const minidump::Memory64ListHeader header{descriptors.size(), writer.position() + list_size};
  minidump::LocationDescriptor where{};
  if (!writer.AppendObject(header, &where) ||
      !writer.Append(descriptors.data(), descriptors.size() * sizeof(minidump::MemoryDescriptor64)))
    return false;
  where.data_size = static_cast<std::uint32_t>(list_size);
  if (!writer.AddStream(minidump::kMemory64ListStream, where)) return false;
  // Ranges smaller than |buffer| are gathered in it, read and written
  // together; larger ones go through it in pieces.
  std::vector<RangeRead> batch;
  std::size_t used = 0;
  auto flush = [&] {
    ReadRangesFilled(pid, memory, batch);
    batch.clear();
    const bool ok = used == 0 || writer.AppendLarge(buffer, used);
    used = 0;
    return ok;
  };
  for (const MemoryRange& r : ranges) {
    const std::uint64_t size = r.end - r.start;
    if (size < buffer_size) {
      if (used + size > buffer_size && !flush()) return false;
      batch.push_back({r.start, buffer + used, static_cast<std::size_t>(size)});
      used += static_cast<std::size_t>(size);
      continue;
    }
    if (!flush()) return false;
    for (std::uint64_t at = r.start; at < r.end;) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(r.end - at, buffer_size));
      memory.ReadFilled(at, buffer, chunk);
      if (!writer.AppendLarge(buffer, chunk)) return false;
      at += chunk;
    }
  }
  if (!flush()) return false;
  return true;
}

}  // namespace zq::minidump_writer::dump
