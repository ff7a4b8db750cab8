// The physical limit of a full-memory capture: copies the memory that a full
// dump holds into one file with process_vm_readv, in large blocks, and
// nothing else. That memory is every readable mapping; of anonymous and
// shared mappings only the pages present or swapped out (pagemap), since a
// read of a page never touched would bring in a page of zeros that the
// process does not have. Usage: vm_copy PID OUTPUT
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kPresentOrSwapped = std::uint64_t{3} << 62;

struct Range {
  std::uint64_t start, end;
};

// The runs of populated pages of [start, end), from the pagemap |fd|.
std::vector<Range> PopulatedRuns(int pagemap, std::uint64_t start, std::uint64_t end) {
  std::vector<Range> runs;
  std::vector<std::uint64_t> entries(65536);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts("usage: vm_copy PID OUTPUT");
    return 0;
  }
  if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    std::fprintf(stderr, "usage: vm_copy PID OUTPUT\n");
    return 2;
  }
  const pid_t pid = std::atoi(argv[1]);
  std::ifstream maps("/proc/" + std::string(argv[1]) + "/maps");
  const int pagemap = open(("/proc/" + std::string(argv[1]) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!maps || pagemap < 0 || out < 0) return 1;
  constexpr size_t kBlock = 4 << 20;
  std::vector<char> buffer(kBlock);
  std::string line;
  unsigned long long total = 0;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    unsigned inode = 0;
    char device[16] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %u", &start, &end, perms, &offset, device, &inode) != 6) continue;
    if (perms[0] != 'r' || line.find("[vvar") != std::string::npos) continue;
    const bool private_file = inode != 0 && perms[3] == 'p';
    const std::vector<Range> runs = private_file ? std::vector<Range>{{start, end}} : PopulatedRuns(pagemap, start, end);
    for (const Range& run : runs) {
      for (std::uint64_t at = run.start; at < run.end; at += kBlock) {
        const size_t size = static_cast<size_t>(std::min<std::uint64_t>(kBlock, run.end - at));
        iovec local{buffer.data(), size};
        iovec remote{reinterpret_cast<void*>(at), size};
        const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        if (write(out, buffer.data(), static_cast<size_t>(got)) != got) return 1;
        total += static_cast<unsigned long long>(got);
      }
    }
  }
  close(out);
  std::printf("%llu\n", total);
  return 0;
}
