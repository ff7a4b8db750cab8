// The crash client in this process: its results, options and the crash
// information text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_internal.h"
#include "hang_monitor.h"
#include "zq_crash_client.h"

namespace zq::client {
namespace {

// Exercises the client's C interface and, beneath it, the crash text buffer, the
// character-boundary cut and the hang monitor. The interface tests share one installation per
// process, so each successful install is matched by an uninstall before the next test; one left
// behind would turn later results into "already installed". The buffer and monitor tests build
// their own objects and need no install. The monitor is driven by clock values passed in, so its
// cases run without waiting, while the buffer's concurrent test uses real threads and short
// sleeps.
TEST(CrashClientApi, ErrorTextNamesEveryResult) {
  std::set<std::string> texts;
  for (int result = ZQ_CRASH_CLIENT_OK; result <= ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR; ++result) {
    texts.insert(zq_crash_client_error_text(result));
  }
  // The set drops duplicates, so two results sharing one text would leave fewer than 14. A result
  // added after the loop's last one needs both the loop's bound and this number changed.
  EXPECT_EQ(texts.size(), 14u);
  EXPECT_EQ(texts.count("unknown error"), 0u);
  EXPECT_STREQ(zq_crash_client_error_text(-1), "unknown error");
  EXPECT_STREQ(zq_crash_client_error_text(99), "unknown error");
}

TEST(CrashClientApi, OptionsInitSetsTheDefaults) {
  zq_crash_client_options options;
  // Filled with ones first, so that a field the init call leaves untouched shows up as a wrong
  // value instead of passing as a lucky zero or null.
  std::memset(&options, 0xFF, sizeof options);
  zq_crash_client_options_init(&options);
  EXPECT_EQ(options.size, sizeof options);
  EXPECT_EQ(options.reporter_path, nullptr);
  EXPECT_EQ(options.handoff, ZQ_CRASH_CLIENT_HANDOFF_BLOCK);
  EXPECT_EQ(options.wait_timeout_ms, ZQ_CRASH_CLIENT_DEFAULT_WAIT_MS);
  EXPECT_EQ(options.install_dir, nullptr);
  EXPECT_EQ(options.product_name, nullptr);
  EXPECT_EQ(options.version, nullptr);
  // Null is accepted and ignored; the check is that the call returns.
  zq_crash_client_options_init(nullptr);
}

TEST(CrashClientApi, InstallRejectsBadOptions) {
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  // The size must be that of a known version exactly; one byte less than the current one matches
  // none.
  options.size = sizeof options - 1;
  EXPECT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  zq_crash_client_options_init(&options);
  options.handoff = 7;
  EXPECT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  // A valid handoff again, so that the next refusal can only come from the empty path. Each step
  // below likewise mends the previous fault before making its own.
  options.handoff = ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT;
  options.reporter_path = "";
  EXPECT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  // Far more than the 32767 characters that Windows allows a command line. Too long a path has a
  // result of its own, distinct from the one for an empty path.
  const std::string too_long(70000, 'a');
  options.reporter_path = too_long.c_str();
  EXPECT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH);
  options.reporter_path = nullptr;
  options.install_dir = "";
  EXPECT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  options.install_dir = too_long.c_str();
  EXPECT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR);
  // A refused install leaves nothing behind, so there is nothing to uninstall.
  EXPECT_EQ(zq_crash_client_uninstall(), ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED);
}

// A caller built against the first version of the options passes its
// smaller size: install takes it and reads nothing past wait_timeout_ms.
TEST(CrashClientApi, InstallTakesTheFirstVersionOfTheOptions) {
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  // Pins the layout that callers already built rely on: 24 bytes where pointers take 8.
  EXPECT_EQ(ZQ_CRASH_CLIENT_OPTIONS_SIZE_V1, 3 * sizeof(void*));
  options.size = ZQ_CRASH_CLIENT_OPTIONS_SIZE_V1;
  // At the full size an empty folder is an invalid argument, so success here shows that the field
  // was not read.
  options.install_dir = "";  // a field it does not have
  ASSERT_EQ(zq_crash_client_install(&options), ZQ_CRASH_CLIENT_OK);
  EXPECT_EQ(zq_crash_client_uninstall(), ZQ_CRASH_CLIENT_OK);
}

// Each version of the options is read up to its own end: an empty product
// name or version is refused where the size has them, unread where not.
TEST(CrashClientApi, InstallReadsProductAndVersionOnlyWhereTheSizeHasThem) {
  struct Case {
    std::size_t size;
    const char* product_name;
    const char* version;
    int result;
  } cases[] = {
      {sizeof(zq_crash_client_options), "", nullptr, ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT},
      {sizeof(zq_crash_client_options), nullptr, "", ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT},
      {ZQ_CRASH_CLIENT_OPTIONS_SIZE_V2, "", "", ZQ_CRASH_CLIENT_OK},
      {ZQ_CRASH_CLIENT_OPTIONS_SIZE_V2 + 1, nullptr, nullptr, ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT},
      // Given ones are published as annotations: CrashAnnotationsClient.
      {sizeof(zq_crash_client_options), nullptr, nullptr, ZQ_CRASH_CLIENT_OK},
  };
  // One pointer more than the first version, which makes room for install_dir. The table's size of
  // one byte beyond this falls between two versions and is refused even with both names null.
  EXPECT_EQ(ZQ_CRASH_CLIENT_OPTIONS_SIZE_V2, 4 * sizeof(void*));
  for (const Case& c : cases) {
    zq_crash_client_options options;
    zq_crash_client_options_init(&options);
    options.size = c.size;
    options.product_name = c.product_name;
    options.version = c.version;
    EXPECT_EQ(zq_crash_client_install(&options), c.result) << c.size;
    // Without this uninstall the next row would meet an existing installation.
    if (c.result == ZQ_CRASH_CLIENT_OK) {
      EXPECT_EQ(zq_crash_client_uninstall(), ZQ_CRASH_CLIENT_OK);
    }
  }
}

TEST(CrashClientApi, InstallSetInfoUninstall) {
  EXPECT_EQ(zq_crash_client_set_crash_info("early", 5), ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED);
  // Null options stand for the defaults.
  ASSERT_EQ(zq_crash_client_install(nullptr), ZQ_CRASH_CLIENT_OK);
  EXPECT_EQ(zq_crash_client_install(nullptr), ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED);
  EXPECT_EQ(zq_crash_client_set_crash_info("text", 4), ZQ_CRASH_CLIENT_OK);
  // Null is a valid empty text only with length 0; with length 3 it is refused.
  EXPECT_EQ(zq_crash_client_set_crash_info(nullptr, 0), ZQ_CRASH_CLIENT_OK);
  EXPECT_EQ(zq_crash_client_set_crash_info(nullptr, 3), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
  // One byte over the limit is enough to be reported as truncated.
  const std::string long_text(ZQ_CRASH_CLIENT_MAX_CRASH_INFO + 1, 'x');
  EXPECT_EQ(zq_crash_client_set_crash_info(long_text.data(), long_text.size()), ZQ_CRASH_CLIENT_ERROR_TRUNCATED);
  EXPECT_EQ(zq_crash_client_uninstall(), ZQ_CRASH_CLIENT_OK);
  EXPECT_EQ(zq_crash_client_uninstall(), ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED);
  EXPECT_EQ(zq_crash_client_set_crash_info("late", 4), ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED);
  // Installing again after an uninstall works.
  EXPECT_EQ(zq_crash_client_install(nullptr), ZQ_CRASH_CLIENT_OK);
  EXPECT_EQ(zq_crash_client_uninstall(), ZQ_CRASH_CLIENT_OK);
}

// Sizes are in bytes, not characters. The third row has 4 bytes and room for 3, which would end
// between C3 and BC; the cut steps back to 2 so that no partial character remains.
TEST(CrashClientInfoText, CutAtCharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t capacity;
    std::size_t kept;
  } cases[] = {
      {"abc", 3, 3},
      {"abcd", 3, 3},
      {"ab\xC3\xBC", 3, 2},             // a two-byte character across the limit
      {"a\xE2\x9C\x93z", 3, 1},         // a three-byte character across it
      {"a\xE2\x9C\x93z", 4, 4},         // ends right after it
      {"\xF0\x9F\x99\x82", 2, 0},       // nothing fits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutAtCharacterBoundary(c.text.data(), c.text.size(), c.capacity), c.kept) << c.text;
  }
}

TEST(CrashClientInfoText, FreezeReturnsTheLastText) {
  auto buffer = std::make_unique<CrashInfoBuffer>();
  EXPECT_EQ(buffer->Freeze().data, nullptr);
  // The first buffer is frozen now and would publish nothing more, so the rest needs a new one.
  buffer = std::make_unique<CrashInfoBuffer>();
  EXPECT_TRUE(buffer->Set("first", 5));
  EXPECT_TRUE(buffer->Set("second", 6));
  // As long as "second", so only the content can tell a stale view from the latest.
  EXPECT_TRUE(buffer->Set("third!", 6));
  const CrashInfoBuffer::View view = buffer->Freeze();
  ASSERT_EQ(view.length, 6u);
  EXPECT_EQ(std::string(view.data, view.length), "third!");
  // The text is also terminated, just past its stated length.
  EXPECT_EQ(view.data[view.length], '\0');
  // Frozen: later texts are not published and the frozen one stays whole.
  EXPECT_TRUE(buffer->Set("fourth", 6));
  EXPECT_TRUE(buffer->Set("fifth!", 6));
  EXPECT_EQ(std::string(view.data, view.length), "third!");
  // Freezing again gives the same view, not a newer text.
  EXPECT_EQ(buffer->Freeze().data, view.data);
}

TEST(CrashClientInfoText, FreezeDuringWritesSeesOneWholeText) {
  // Each text repeats one letter; a torn text would mix two.
  auto buffer = std::make_unique<CrashInfoBuffer>();
  // Set is called by one writer at a time; only Freeze runs against the writers without this lock.
  std::mutex writers;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::string text;
      for (unsigned i = 0; !stop.load(); ++i) {
        // Lengths run from 100 to 8099 and vary along with the letter: i = 1 in thread 2 gives 139
        // times 'd'.
        text.assign(100 + (i * 37 + t) % 8000, static_cast<char>('a' + (i + t) % 26));
        std::lock_guard lock(writers);
        buffer->Set(text.data(), text.size());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const CrashInfoBuffer::View view = buffer->Freeze();
  // Copied while the writers still run, then compared after 50 ms more of writing, to show that
  // the view's memory is not reused.
  const std::string frozen(view.data, view.length);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& thread : threads) thread.join();
  // Checked only after the joins: a failed ASSERT returns at once, and destroying a joinable
  // thread ends the process.
  ASSERT_GT(view.length, 0u);
  EXPECT_EQ(std::string(view.data, view.length), frozen);
  EXPECT_EQ(frozen.find_first_not_of(frozen[0]), std::string::npos);
}

// The watchdog's decisions, looked at on made-up clocks: each step checks in
// or not, advances the clocks, and says which threads are reported.
TEST(CrashClientHangs, OneReportPerHangAndNoneAcrossSleepsOrStops) {
  struct Step {
    bool beat;                 // the thread checks in before the look
    std::int64_t monotonic;    // both clocks advance by this...
    std::int64_t slept;        // ...and the boot clock by this more
    bool reported;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"checks in: never", {{true, 100, 0, false}, {true, 100, 0, false}, {true, 100, 0, false}}},
      {"hangs: once",
       {{false, 100, 0, false}, {false, 100, 0, false}, {false, 100, 0, false}, {false, 100, 0, false},
        {false, 100, 0, true}, {false, 100, 0, false}, {false, 100, 0, false}}},
      {"again after checking in",
       {{false, 250, 0, false}, {false, 250, 0, true}, {true, 250, 0, false}, {false, 250, 0, false},
        {false, 250, 0, true}}},
      {"machine slept",
       {{false, 100, 0, false}, {false, 100, 0, false}, {false, 100, 60000, false}, {false, 100, 0, false},
        {false, 100, 0, false}, {false, 100, 0, false}, {false, 100, 0, false}, {false, 100, 0, true}}},
      {"process stopped",
       {{false, 100, 0, false}, {false, 100, 0, false}, {false, 30000, 0, false}, {false, 100, 0, false},
        {false, 100, 0, false}, {false, 100, 0, false}, {false, 100, 0, false}, {false, 100, 0, true}}},
      {"no second report after a sleep",
       {{false, 250, 0, false}, {false, 250, 0, true}, {false, 100, 5000, false}, {false, 500, 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangMonitor monitor;
    // Add is given no time, so the count can start only at a look.
    HangMonitor::Slot* slot = monitor.Add(7, 500);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(monitor.ShortestTimeout(), 500u);
    std::int64_t monotonic = 1000, boottime = 5000;
    // This look is the starting point. In "hangs: once" five steps of 100 then reach the time-out
    // of 500, and the fifth reports.
    EXPECT_TRUE(monitor.Look(monotonic, boottime, 100).empty());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // A check-in carries no time either; the next look dates it. In "again after checking in"
      // the third step only restarts the count, and two more of 250 bring the second report.
      if (step.beat) HangMonitor::Beat(slot);
      monotonic += step.monotonic;
      // The clocks drift apart only across a sleep. In "machine slept" the third step adds 100 to
      // one and 60100 to the other; the 200 counted before is dropped, and the report comes five
      // steps later.
      boottime += step.monotonic + step.slept;
      const auto hangs = monitor.Look(monotonic, boottime, 250);
      ASSERT_EQ(hangs.size(), step.reported ? 1u : 0u) << "step " << i;
      if (step.reported) {
        EXPECT_EQ(hangs[0].thread, 7u);
        EXPECT_GE(hangs[0].hung_ms, 500);
      }
    }
    // With no thread left to watch, the shortest time-out is 0.
    monitor.Remove(slot);
    EXPECT_EQ(monitor.ShortestTimeout(), 0u);
  }
}

TEST(CrashClientHangs, WatchesAtMostTheCapacity) {
  HangMonitor monitor;
  std::vector<HangMonitor::Slot*> slots;
  // Each time-out differs, from 100 upwards, so the shortest belongs to the first slot.
  for (std::size_t i = 0; i < HangMonitor::kCapacity; ++i) slots.push_back(monitor.Add(i, 100 + i));
  EXPECT_EQ(std::count(slots.begin(), slots.end(), nullptr), 0);
  EXPECT_EQ(monitor.Add(99, 100), nullptr);
  // Removing a thread frees its slot for another; until then a full monitor returns null.
  monitor.Remove(slots[5]);
  EXPECT_NE(monitor.Add(99, 100), nullptr);
  EXPECT_EQ(monitor.ShortestTimeout(), 100u);
}

TEST(CrashClientHangs, WatchNeedsInstallAndATimeOut) {
  EXPECT_EQ(zq_crash_client_watch_thread(500), ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED);
  // A heartbeat from a thread that is not watched has no result to check; it must simply return.
  zq_crash_client_heartbeat();
  EXPECT_EQ(zq_crash_client_unwatch_thread(), ZQ_CRASH_CLIENT_OK);
  // The time-out is checked before the installation: nothing is installed here, yet the result is
  // the invalid argument.
  EXPECT_EQ(zq_crash_client_watch_thread(0), ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace zq::client
