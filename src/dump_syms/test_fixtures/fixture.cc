// A program that zq_dump_syms' tests compile for each kind of file they
// read (ELF with DWARF, PE with a PDB, PE with DWARF): functions inlined
// two levels deep, and a loop inside an inlined function where the program
// waits to be dumped (--wait). The tests find lines by the comments.
#include <cstdio>
#include <cstring>

namespace fixture {

volatile int g_sink;
volatile int g_spin = 1;

__attribute__((always_inline)) inline int Scale(int value) {
  g_sink = value;  // first line of Scale
  return value * 3 + g_sink;  // last line of Scale
}

__attribute__((always_inline)) inline int Twice(int value) {
  const int scaled = Scale(value);  // first call of Scale
  return scaled + Scale(scaled);  // second call of Scale
}

__attribute__((noinline)) int Compute(int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += Twice(i);  // call of Twice
  return total;
}

__attribute__((always_inline)) inline void Spin() {
  while (g_spin) g_sink = g_sink + 1;  // the waiting loop
}

__attribute__((noinline)) void Wait() {
  Spin();  // call of Spin
  g_sink = 0;
}

// A frame over a page: the compiler calls the stack probe first.
__attribute__((noinline)) int BigFrame(int seed) {
  volatile char page[3 * 4096];
  page[static_cast<unsigned>(seed) % sizeof page] = 1;
  return page[0];
}

}  // namespace fixture

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--wait") == 0) {
    std::fputs("waiting\n", stdout);
    std::fflush(stdout);
    fixture::Wait();  // call of Wait
  }
  std::printf("%d\n", fixture::Compute(argc) + fixture::BigFrame(argc));
  return 0;
}
