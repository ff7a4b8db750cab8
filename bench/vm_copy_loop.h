// The physical limit of a full-memory capture: the memory that a full dump
// holds copied from a process into a new file by a tight loop of
// process_vm_readv and write, in large blocks, and nothing else. That memory
// is every readable mapping; of anonymous and shared mappings only the pages
// present or swapped out (pagemap), since a read of a page never touched
// would bring in a page of zeros that the process does not have.
#ifndef ZQ_BENCH_VM_COPY_LOOP_H_
#define ZQ_BENCH_VM_COPY_LOOP_H_

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zq::bench {

struct CopyRange {
  std::uint64_t start, end;
};

// The runs of populated pages of [start, end), from the pagemap |fd|, read
// through |entries|.
inline std::vector<CopyRange> PopulatedRuns(int pagemap, std::uint64_t start, std::uint64_t end,
                                            std::vector<std::uint64_t>& entries) {
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kPresentOrSwapped = std::uint64_t{3} << 62;
  std::vector<CopyRange> runs;
  for (std::uint64_t page = start / kPage; page < end / kPage;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end / kPage - page, entries.size()));
    const ssize_t got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(page * 8));
    if (got <= 0) return {{start, end}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
      if ((entries[i] & kPresentOrSwapped) == 0) continue;
      const std::uint64_t at = (page + i) * kPage;
      if (!runs.empty() && runs.back().end == at) runs.back().end += kPage;
      else runs.push_back({at, at + kPage});
    }
    page += static_cast<std::uint64_t>(got) / 8;
  }
  return runs;
}

// Copies |pid|'s dumpable memory into the new file |output| through
// |buffer|, reading the pagemap through |entries| (both best touched
// beforehand, as a running writer's are); returns the bytes copied, or -1
// when the process or the file cannot be opened.
inline long long CopyProcessMemory(pid_t pid, const std::string& output, std::vector<char>& buffer,
                                   std::vector<std::uint64_t>& entries) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int pagemap = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!maps || pagemap < 0 || out < 0) {
    if (pagemap >= 0) close(pagemap);
    if (out >= 0) close(out);
    return -1;
  }
  long long total = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    unsigned inode = 0;
    char device[16] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %u", &start, &end, perms, &offset, device, &inode) != 6) continue;
    if (perms[0] != 'r' || line.find("[vvar") != std::string::npos) continue;
    const bool private_file = inode != 0 && perms[3] == 'p';
    const std::vector<CopyRange> runs =
        private_file ? std::vector<CopyRange>{{start, end}} : PopulatedRuns(pagemap, start, end, entries);
    for (const CopyRange& run : runs) {
      for (std::uint64_t at = run.start; at < run.end; at += buffer.size()) {
        const size_t size = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), run.end - at));
        iovec local{buffer.data(), size};
        iovec remote{reinterpret_cast<void*>(at), size};
        const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        if (write(out, buffer.data(), static_cast<size_t>(got)) != got) {
          total = -1;
          break;
        }
        total += got;
      }
      if (total < 0) break;
    }
    if (total < 0) break;
  }
  close(pagemap);
  close(out);
  return total;
}

}  // namespace zq::bench

#endif  // ZQ_BENCH_VM_COPY_LOOP_H_
