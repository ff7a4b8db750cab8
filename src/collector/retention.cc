/*
 * Removes reports that are too old or that take the storage over its size, and carries the figures
 * of their groups over to a fresh index. ApplyRetention works in batches: it asks the index for
 * the oldest ids, retires them there, then deletes their files from the store, first by age and
 * then by size. After a run that removed something, the index's retired groups are written to the
 * store, from which RestoreRetiredGroups reads them back.
 */
#include "collector/retention.h"

#include <ctime>
#include <vector>

namespace zq::collector {
namespace {

// Reports removed per index transaction.
constexpr int kBatch = 200;

// Whole counts print without a fraction: 10737418240 bytes give "10 GiB", while 1610612736 give
// "1.500000 GiB", six decimals being what std::to_string writes for a double.
std::string GibText(std::uint64_t bytes) {
  return (bytes % (1ull << 30) == 0 ? std::to_string(bytes >> 30) : std::to_string(bytes / double(1ull << 30))) +
         " GiB";
}

// Keeps the retired figures of |index| beside the reports.
void SaveRetiredGroups(ReportStore* store, ReportIndex* index, const std::function<void(const std::string&)>& log) {
  nlohmann::json groups = nlohmann::json::array();
  for (const RetiredGroup& group : index->RetiredGroups()) {
    groups.push_back({{"group_id", group.group_id}, {"count", group.count}, {"first_seen", group.first_seen}});
  }
  std::string why;
  if (!store->WriteRetiredGroups(groups, &why)) log("retention: " + why);
}

}  // namespace

std::string RetentionPolicy::Describe() const {
  if (!active()) return "Reports are kept for ever.";
  std::string text = "Reports are kept";
  if (keep_days > 0) text += " for " + std::to_string(keep_days) + (keep_days == 1 ? " day" : " days");
  if (keep_days > 0 && max_storage_bytes > 0) text += " and";
  if (max_storage_bytes > 0) text += " within " + GibText(max_storage_bytes);
  return text + "; the oldest go first.";
}

std::string TimestampDaysBefore(std::chrono::system_clock::time_point now, int days) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24) * days);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

RetentionRun ApplyRetention(const RetentionPolicy& policy, std::chrono::system_clock::time_point now,
                            ReportStore* store, ReportIndex* index, const std::function<void(const std::string&)>& log) {
  RetentionRun run;
  // Handles one batch. False means the index refused it: none of its files was touched, and the
  // loops below stop instead of asking for the same ids again.
  const auto remove = [&](const std::vector<std::string>& ids) {
    std::string why;
    if (!index->Retire(ids, &why)) {
      log("retention: cannot update the index: " + why);
      return false;
    }
    for (const std::string& id : ids) {
      // The size is taken before the files go; afterwards there is nothing left to measure.
      const std::uint64_t bytes = store->ReportBytes(id);
      store->RemoveReport(id);
      run.freed_bytes += bytes;
      ++run.removed;
    }
    return true;
  };
  if (policy.keep_days > 0) {
    const std::string cutoff = TimestampDaysBefore(now, policy.keep_days);
    for (;;) {
      const std::vector<std::string> ids = index->OldestReports(cutoff, kBatch);
      if (ids.empty() || !remove(ids)) break;
    }
  }
  if (policy.max_storage_bytes > 0) {
    std::uint64_t stored = store->StoredBytes();
    while (stored > policy.max_storage_bytes) {
      // Only as many as the excess needs, oldest first.
      std::vector<std::string> ids;
      std::uint64_t freed = 0;
      for (const std::string& id : index->OldestReports("", kBatch)) {
        ids.push_back(id);
        freed += store->ReportBytes(id);
        // std::min keeps the unsigned subtraction from wrapping. With 1000 bytes stored, a limit
        // of 700 and reports of 200 each, the first leaves 800 and the second 600, so two are
        // taken.
        if (stored - std::min(stored, freed) <= policy.max_storage_bytes) break;
      }
      if (ids.empty() || !remove(ids)) break;
      // Measured anew rather than reduced by |freed|, so that the loop goes by what the store
      // reports.
      stored = store->StoredBytes();
    }
  }
  if (run.removed > 0) {
    SaveRetiredGroups(store, index, log);
    log("retention: removed " + std::to_string(run.removed) + " report(s), " +
        std::to_string(run.freed_bytes >> 20) + " MiB (" + policy.Describe() + ")");
  }
  return run;
}

void RestoreRetiredGroups(const ReportStore& store, ReportIndex* index) {
  const auto kept = store.LoadRetiredGroups();
  if (!kept) return;
  std::vector<RetiredGroup> groups;
  for (const auto& group : *kept) {
    // An entry with a missing or mistyped member is skipped; the others are still restored.
    if (!group.is_object() || !group.contains("group_id") || !group["group_id"].is_string() ||
        !group.contains("count") || !group["count"].is_number_integer() || !group.contains("first_seen") ||
        !group["first_seen"].is_string()) {
      continue;
    }
    groups.push_back({group["group_id"], group["count"].get<std::int64_t>(), group["first_seen"]});
  }
  std::string why;
  index->PutRetiredGroups(groups, &why);
}

}  // namespace zq::collector
