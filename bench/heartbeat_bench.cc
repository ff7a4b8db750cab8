// The cost of one zq_crash_client_heartbeat of a watched thread, and of one
// of a thread that is not watched, in nanoseconds.
// Usage: heartbeat_bench [CALLS_PER_ROUND] [ROUNDS]
//
// Prints the median over rounds. The calls go through the library's
// exported function, as an application's do.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zq_crash_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double NanosecondsPerCall(unsigned long calls) {
  const auto start = Clock::now();
  for (unsigned long i = 0; i < calls; ++i) {
    zq_crash_client_heartbeat();
    asm volatile("" ::: "memory");
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000000;
  const unsigned rounds = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 7;
  if (calls == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: heartbeat_bench [CALLS_PER_ROUND] [ROUNDS]\n");
    return 2;
  }
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  options.reporter_path = "/nonexistent/zq_crash_reporter";
  if (zq_crash_client_install(&options) != ZQ_CRASH_CLIENT_OK) {
    std::fprintf(stderr, "cannot install the crash client\n");
    return 1;
  }
  std::vector<double> unwatched, watched;
  for (unsigned round = 0; round < rounds; ++round) {
    unwatched.push_back(NanosecondsPerCall(calls));
    // A time-out far beyond the run: no hang is reported.
    if (zq_crash_client_watch_thread(3600000) != ZQ_CRASH_CLIENT_OK) {
      std::fprintf(stderr, "cannot watch the thread\n");
      return 1;
    }
    watched.push_back(NanosecondsPerCall(calls));
    zq_crash_client_unwatch_thread();
  }
  zq_crash_client_uninstall();
  std::printf("heartbeat, %lu calls x %u rounds (median ns/call):\n", calls, rounds);
  std::printf("  watched thread      %.2f\n  unwatched thread    %.2f\n", Median(watched), Median(unwatched));
  return 0;
}
