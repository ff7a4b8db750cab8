// The physical limit of a full-memory capture: copies every readable
// mapping of a process into one file with process_vm_readv, in large
// blocks, and nothing else. Usage: vm_copy PID OUTPUT
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!maps || out < 0) return 1;
  constexpr size_t kBlock = 4 << 20;
  std::vector<char> buffer(kBlock);
  std::string line;
  unsigned long long total = 0;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || line.find("[vvar") != std::string::npos) continue;
    for (unsigned long long at = start; at < end; at += kBlock) {
      const size_t size = static_cast<size_t>(std::min<unsigned long long>(kBlock, end - at));
      iovec local{buffer.data(), size};
      iovec remote{reinterpret_cast<void*>(at), size};
      const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (got <= 0) break;
      if (write(out, buffer.data(), static_cast<size_t>(got)) != got) return 1;
      total += static_cast<unsigned long long>(got);
    }
  }
  close(out);
  std::printf("%llu\n", total);
  return 0;
}
