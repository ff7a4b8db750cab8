// The breadcrumb ring as zq_crash_client_add_breadcrumb fills it: from many
// threads and from a signal handler at once, every slot whole and in its
// place; texts cut at a character boundary.
#include "zq_crash_breadcrumbs.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "breadcrumbs.h"

namespace zq::client {
namespace {

#if !defined(_WIN32)
// Atomic because the signal handler changes it while the test's code may be interrupted anywhere.
std::atomic<int> g_handled{0};

void AddFromHandler(int) {
  zq_crash_client_add_breadcrumb("signal", "from the handler");
  g_handled.fetch_add(1);
}
#endif

TEST(Breadcrumbs, ManyThreadsAndASignalHandlerLeaveEverySlotWhole) {
  // The ring belongs to the whole process and may already hold records, so the test counts from
  // here.
  const std::uint64_t before = g_breadcrumb_ring.next;
#if !defined(_WIN32)
  struct sigaction action {};
  action.sa_handler = AddFromHandler;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  constexpr int kSignals = 50;
#else
  constexpr int kSignals = 0;  // no signal handler to record from
#endif
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string category = "thread" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(zq_crash_client_add_breadcrumb(category.c_str(), std::to_string(i).c_str()), ZQ_CRASH_CLIENT_OK);
      }
    });
  }
#if !defined(_WIN32)
  // raise() returns only after the handler has run in this thread, so no two signals merge and
  // exactly 50 are handled, while the four threads keep writing.
  for (int i = 0; i < kSignals; ++i) raise(SIGUSR1);
#endif
  // The slots' texts and times are plain memory; they are read only once every writer has
  // finished.
  for (auto& thread : threads) thread.join();
#if !defined(_WIN32)
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(g_handled.load(), kSignals);
#endif
  const std::uint64_t count = g_breadcrumb_ring.next;
  // 4 * 2000 + 50 = 8050 records where signals exist: no number is lost or given out twice.
  EXPECT_EQ(count - before, 4u * 2000 + kSignals);
  // Older records have been overwritten; the last ZQ_CRASH_BREADCRUMB_SLOTS numbers fall on each
  // slot exactly once.
  for (std::uint64_t number = count - ZQ_CRASH_BREADCRUMB_SLOTS; number < count; ++number) {
    const auto& slot = g_breadcrumb_ring.slots[number % ZQ_CRASH_BREADCRUMB_SLOTS];
    // A writer stores 2n + 1 before filling the slot and 2n + 2 after: record 8049 must leave
    // 16100, while an odd value would mean an unfinished write.
    EXPECT_EQ(slot.sequence, 2 * number + 2) << number;
    EXPECT_GT(slot.time_ms, 1600000000000) << number;
    EXPECT_NE(std::memchr(slot.message, 0, sizeof slot.message), nullptr);
  }
}

TEST(Breadcrumbs, TextsAreCutAtACharacterBoundary) {
  // 23 bytes fit a category: "é" (2 bytes) from byte 22 on does not.
  const std::string category = std::string(22, 'c') + "\xC3\xA9" + "tail";
  const std::string message(400, 'm');
  ASSERT_EQ(zq_crash_client_add_breadcrumb(category.c_str(), message.c_str()), ZQ_CRASH_CLIENT_OK);
  // next is the number that the following record will get, so the one just added is one less.
  const auto& slot = g_breadcrumb_ring.slots[(g_breadcrumb_ring.next - 1) % ZQ_CRASH_BREADCRUMB_SLOTS];
  // The cut starts at byte 23, the second half of "é", and steps back to 22, dropping the whole
  // character.
  EXPECT_EQ(std::string(slot.category), std::string(22, 'c'));
  EXPECT_EQ(std::string(slot.message), std::string(ZQ_CRASH_BREADCRUMB_MESSAGE_SIZE - 1, 'm'));
  EXPECT_EQ(zq_crash_client_add_breadcrumb(nullptr, "m"), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zq_crash_client_add_breadcrumb("c", nullptr), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace zq::client
