// What the crash client adds to starting a thread: pthread_create and join
// of an empty thread, before install and after it (when every new thread
// gets its alternate signal stack at its start and frees it at its end).
// Usage: thread_start_bench [THREADS_PER_ROUND] [ROUNDS]
//
// Rounds alternate the two sides in small batches, so that both see the
// same machine; prints the median over rounds of microseconds per thread
// for each side and the median of the per-round differences.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zq_crash_client.h"

namespace {

using Clock = std::chrono::steady_clock;

void* Nothing(void*) { return nullptr; }

// Microseconds per thread over |count| threads started and joined one by one.
double MicrosecondsPerThread(unsigned count) {
  const auto start = Clock::now();
  for (unsigned i = 0; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Nothing, nullptr) != 0) {
      std::perror("pthread_create");
      std::exit(1);
    }
    pthread_join(thread, nullptr);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned count = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 200;
  const unsigned rounds = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 101;
  if (count == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: thread_start_bench [THREADS_PER_ROUND] [ROUNDS]\n");
    return 2;
  }
  // The reporter is never started: nothing crashes.
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  options.reporter_path = "/nonexistent/zq_crash_reporter";
  MicrosecondsPerThread(count);  // warm-up
  std::vector<double> without, with, added;
  // Alternating rounds: both sides see the same machine state.
  for (unsigned round = 0; round < rounds; ++round) {
    without.push_back(MicrosecondsPerThread(count));
    if (zq_crash_client_install(&options) != ZQ_CRASH_CLIENT_OK) {
      std::fprintf(stderr, "cannot install the crash client\n");
      return 1;
    }
    with.push_back(MicrosecondsPerThread(count));
    zq_crash_client_uninstall();
    added.push_back(with.back() - without.back());
  }
  std::printf("thread start+join, %u threads x %u rounds (median us/thread):\n", count, rounds);
  std::printf("  without the client  %.2f\n  with the client     %.2f\n  added               %.2f\n", Median(without),
              Median(with), Median(added));
  return 0;
}
