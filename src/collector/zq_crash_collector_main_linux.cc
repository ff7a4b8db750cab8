// Entry of zq_crash_collector, a local crash server for the Crashpad upload
// protocol (Linux).
#include <malloc.h>

#include <string>
#include <vector>

#include "collector/collector_main.h"

int main(int argc, char** argv) {
  // Large blocks (walk outputs, pages, upload buffers) are mapped for
  // themselves and unmapped when freed. glibc would otherwise raise its
  // threshold to the largest block freed (up to 32 MiB) and keep later ones
  // in the heaps of the threads that used them, which no trim returns.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  return zq::collector::CollectorMain(std::vector<std::string>(argv, argv + argc));
}
