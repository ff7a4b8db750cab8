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

  // Asks the kernel once for the populated pages of [start, end), which
  // later Scans within it take from (one query for all the mappings instead
  // of one each); without the range query Scan reads per mapping.
  void Prefetch(std::uint64_t start, std::uint64_t end) {
    if (fd_ < 0 || !range_query_ || end <= start) return;
    prefetched_.clear();
    if (QueryRegions(start, end, &prefetched_)) {
      span_start_ = start;
      span_end_ = end;
    }
  }

  // Appends the populated runs of [start, end) to |out|; false when the
  // pagemap cannot be read (|out| is then unchanged).
  bool Scan(std::uint64_t start, std::uint64_t end, std::vector<MemoryRange>* out) {
    if (fd_ < 0) return false;
    if (start >= span_start_ && end <= span_end_) {
      // The regions are sorted: the first that ends past |start| on.
      auto it = std::upper_bound(prefetched_.begin(), prefetched_.end(), start,
                                 [](std::uint64_t at, const MemoryRange& r) { return at < r.end; });
      std::vector<MemoryRange> runs;
      for (; it != prefetched_.end() && it->start < end; ++it)
        Join({std::max(it->start, start), std::min(it->end, end)}, &runs);
      out->insert(out->end(), runs.begin(), runs.end());
      return true;
    }
    std::vector<MemoryRange> regions;
    if (range_query_ && QueryRegions(start, end, &regions)) {
      std::vector<MemoryRange> runs;
      for (const MemoryRange& region : regions) Join(region, &runs);
      out->insert(out->end(), runs.begin(), runs.end());
      return true;
    }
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
        Join({at, at + kPage}, &runs);
      }
      page += static_cast<std::uint64_t>(n) / 8;
    }
    out->insert(out->end(), runs.begin(), runs.end());
    return true;
  }

 private:
  static constexpr std::uint64_t kPage = 4096;

  // Adds |region| to |runs|, joined to the last run across a gap of up to
  // kJoinGap.
  static void Join(const MemoryRange& region, std::vector<MemoryRange>* runs) {
    if (region.end <= region.start) return;
    if (!runs->empty() && region.start <= runs->back().end + kJoinGap)
      runs->back().end = std::max(runs->back().end, region.end);
    else
      runs->push_back(region);
  }

  // Appends the runs of populated pages of [start, end), as the kernel's
  // range query gives them, to |regions|. False (the query is then not tried
  // again) when the kernel lacks it.
  bool QueryRegions(std::uint64_t start, std::uint64_t end, std::vector<MemoryRange>* regions) {
    if (batch_.empty()) batch_.resize(kScanBatch);
    const std::size_t first = regions->size();
    for (std::uint64_t at = start; at < end;) {
      PageMapScanArgument query;
      query.start = at;
      query.end = end;
      query.vec = reinterpret_cast<std::uintptr_t>(batch_.data());
      query.vec_len = batch_.size();
      query.category_anyof_mask = kScanPresent | kScanSwapped;
      query.return_mask = kScanPresent | kScanSwapped;
      const int n = ioctl(fd_, kPageMapScan, &query);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || static_cast<std::size_t>(n) > batch_.size() || query.walk_end <= at) {
        range_query_ = false;
        regions->resize(first);
        return false;
      }
      for (int i = 0; i < n; ++i) {
        const PageRegion& region = batch_[static_cast<std::size_t>(i)];
        if (region.end > region.start) regions->push_back({region.start, region.end});
      }
      at = query.walk_end;
    }
    return true;
  }

  int fd_ = -1;
  bool range_query_ = true;
  std::vector<std::uint64_t> entries_;
  std::vector<PageRegion> batch_;
  // Populated regions of [span_start_, span_end_), from Prefetch.
  std::vector<MemoryRange> prefetched_;
  std::uint64_t span_start_ = 1, span_end_ = 0;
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
  // The span of the mappings scanned below, asked for in one query.
  std::uint64_t span_start = UINT64_MAX, span_end = 0;
  for (const Mapping& m : mappings.mappings()) {
    if (!m.IsDumpable() || (!m.IsAnonymous() && !m.shared) || m.size() > kMaxScannedMapping) continue;
    span_start = std::min(span_start, m.start);
    span_end = std::max(span_end, m.end);
  }
  pagemap.Prefetch(span_start, span_end);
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
