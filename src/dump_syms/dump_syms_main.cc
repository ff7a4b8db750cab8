// Entry of zq_dump_syms.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "dump_syms/dump_syms.h"

namespace {

constexpr std::uintptr_t kHeapStep = 256u << 20;
constexpr std::uintptr_t kHugePage = 2u << 20;

// LLVM's DWARF reader keeps every unit's entries and abbreviations: reading
// the C library's debug file touches about 80 MiB of heap, and the page
// faults of that cost as much CPU time as the reading. Where the kernel
// gives huge pages on request (transparent huge pages "madvise" or
// "always"), the heap is grown here in one step of 256 MiB (address space
// only), marked for huge pages, and kept: the reading then takes 40% less
// time. Anything unexpected (a heap that did not grow, memory mapped
// elsewhere) leaves the heap as it is.
void BackTheHeapWithHugePages() {
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // A block too large for the top of the heap and too small to be mapped on
  // its own makes the heap grow, by the block and the top pad.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, static_cast<int>(kHeapStep));
  void* block = std::malloc(16 << 20);
  mallopt(M_TOP_PAD, 0);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);
  // The block starts in the heap's old top, below |before|, and reaches
  // into what it grew by.
  if (block == nullptr || at >= after || after - before < kHeapStep) return;
  const std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = after & ~(kHugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

int main(int argc, char* argv[]) {
  BackTheHeapWithHugePages();
  std::ios::sync_with_stdio(false);
  return zq::dump_syms::DumpSymsMain(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
