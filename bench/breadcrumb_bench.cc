// The cost of one zq_crash_client_add_breadcrumb, in nanoseconds: a short
// message, one cut at the slot's size, and four threads recording at once.
// Usage: breadcrumb_bench [CALLS_PER_ROUND] [ROUNDS]
//
// Prints the median over rounds. The calls go through the library's
// exported function, as an application's do.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zq_crash_breadcrumbs.h"

namespace {

using Clock = std::chrono::steady_clock;

double NanosecondsPerCall(unsigned long calls, const char* message) {
  const auto start = Clock::now();
  for (unsigned long i = 0; i < calls; ++i) {
    zq_crash_client_add_breadcrumb("bench", message);
    asm volatile("" ::: "memory");
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
}

// Each of |threads| threads makes |calls| calls; the mean per call of each.
double NanosecondsPerCallOnThreads(unsigned long calls, unsigned threads, const char* message) {
  std::vector<double> each(threads);
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) running.emplace_back([&, t] { each[t] = NanosecondsPerCall(calls, message); });
  for (auto& thread : running) thread.join();
  double sum = 0;
  for (const double value : each) sum += value;
  return sum / threads;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000000;
  const unsigned rounds = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 7;
  if (calls == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: breadcrumb_bench [CALLS_PER_ROUND] [ROUNDS]\n");
    return 2;
  }
  const std::string long_message(400, 'm');
  std::vector<double> short_text, cut_text, four_threads;
  for (unsigned round = 0; round < rounds; ++round) {
    short_text.push_back(NanosecondsPerCall(calls, "window opened"));
    cut_text.push_back(NanosecondsPerCall(calls, long_message.c_str()));
    four_threads.push_back(NanosecondsPerCallOnThreads(calls / 4, 4, "window opened"));
  }
  std::printf("add_breadcrumb, %lu calls x %u rounds (median ns/call):\n", calls, rounds);
  std::printf("  short message            %.2f\n  400-byte message (cut)   %.2f\n  4 threads at once        %.2f\n",
              Median(short_text), Median(cut_text), Median(four_threads));
  return 0;
}
