// The physical limit of a full-memory capture as a program of its own (see
// vm_copy_loop.h); capture_bench runs the same loop in its own process.
// Usage: vm_copy PID OUTPUT
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vm_copy_loop.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts("usage: vm_copy PID OUTPUT");
    return 0;
  }
  if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    std::fprintf(stderr, "usage: vm_copy PID OUTPUT\n");
    return 2;
  }
  std::vector<char> buffer(std::size_t{4} << 20);
  std::vector<std::uint64_t> entries(65536);
  const long long total = zq::bench::CopyProcessMemory(std::atoi(argv[1]), argv[2], buffer, entries);
  if (total < 0) return 1;
  std::printf("%lld\n", total);
  return 0;
}
