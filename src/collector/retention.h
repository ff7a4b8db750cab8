// How long and how much the collector keeps: reports older than a number of
// days, and the oldest reports while the storage is over its size, are
// removed, all their files and index rows together. Their groups keep their
// total count and first sighting (RetiredGroup, kept in the index and in the
// storage's retired_groups.json).
#ifndef ZQ_COLLECTOR_RETENTION_H_
#define ZQ_COLLECTOR_RETENTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "collector/report_index.h"
#include "collector/report_store.h"

namespace zq::collector {

// How often a collector with a retention applies it (and once at its start).
inline constexpr std::chrono::minutes kRetentionPeriod{10};

struct RetentionPolicy {
  int keep_days = 0;                   // 0: no age limit
  std::uint64_t max_storage_bytes = 0; // 0: no size limit

  bool active() const { return keep_days > 0 || max_storage_bytes > 0; }
  // One sentence for the pages: "Reports are kept for 30 days and within
  // 10 GiB; the oldest go first." or "Reports are kept for ever."
  std::string Describe() const;
};

struct RetentionRun {
  std::size_t removed = 0;
  std::uint64_t freed_bytes = 0;
};

// The time |days| days before |now|, as received times are written
// ("YYYY-MM-DDTHH:MM:SS.mmmZ").
std::string TimestampDaysBefore(std::chrono::system_clock::time_point now, int days);

// Applies |policy| once at |now|: first the reports older than keep_days,
// then the oldest ones until the storage is within max_storage_bytes. Each
// report goes from the index first (its group keeps its figures), then its
// files. Run on the thread that walks reports, so that no walk writes a
// report being removed. |log| gets one line when anything was removed.
RetentionRun ApplyRetention(const RetentionPolicy& policy, std::chrono::system_clock::time_point now,
                            ReportStore* store, ReportIndex* index, const std::function<void(const std::string&)>& log);

// Puts the retired figures kept in |store| into |index| (an index made anew).
void RestoreRetiredGroups(const ReportStore& store, ReportIndex* index);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_RETENTION_H_
