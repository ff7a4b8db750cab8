// What the dump directory holds, and the bound on it: uploaded dumps past
// their age and, while the directory is over its size, the oldest dumps are
// removed with the files that go with them.
#ifndef ZQ_CRASHREPORT_DUMP_STORAGE_H_
#define ZQ_CRASHREPORT_DUMP_STORAGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/zq_electron_config.h"

namespace zq {

// One regular dump of the dump directory with the files that go with it: its
// installation manifest (<dump>.json) and its full-memory dump (FullDumpPath).
struct StoredDump {
  std::string name;           // the regular dump's file name
  std::uint64_t bytes = 0;    // the dump, its manifest and its full dump together
  std::int64_t modified = 0;  // the dump's last change, microseconds since 1601 (an
                              // upload marks it, so an uploaded dump dates from then)
  bool uploaded = false;      // its comment stream says it was uploaded
};

// The dump directory's regular dumps, oldest first (by modification, then
// name), and the bytes of every regular file directly inside it.
struct DumpDirectoryContent {
  std::vector<StoredDump> dumps;
  std::uint64_t total_bytes = 0;
};

// Reads the dumps of |directory|: the files whose names end in ".dmp" (any
// case) other than full dumps (names holding "_full.dmp"), as the pending
// sweep selects them; each dump's comment is read without a message when it
// has none. nullopt when the directory cannot be listed.
std::optional<DumpDirectoryContent> ReadDumpDirectory(const std::string& directory);

// The bounds of the dump directory; 0: no bound.
struct DumpStorageLimits {
  std::uint64_t max_bytes = 0;
  std::int64_t max_age_micros = 0;
};

// max_dump_dir_mib and max_dump_age_days of |config| (0 or less: none).
DumpStorageLimits DumpStorageLimitsOf(const CrashReporterConfig& config);

// How many regular dumps one pruning removed, by cause.
struct PrunedDumps {
  std::size_t expired = 0;   // uploaded, past the age
  std::size_t uploaded = 0;  // uploaded, oldest first while over the size
  std::size_t pending = 0;   // not uploaded, oldest first while still over the size
  std::uint64_t bytes_left = 0;
  std::size_t total() const { return expired + uploaded + pending; }
};

// Bounds |directory| at time |now| (microseconds since 1601): removes every
// uploaded dump older than the age bound, then while the directory holds
// more than the size bound the oldest uploaded dumps, then, only while still
// over, the oldest pending dumps; each with its manifest and its full dump.
// The dump named |kept_dump| (a path or a name; empty: none) stays with its
// files whatever its age or state. Nothing happens without bounds or when
// the directory cannot be listed.
PrunedDumps PruneDumpDirectory(const std::string& directory, const DumpStorageLimits& limits,
                               std::string_view kept_dump, std::int64_t now);

// The storage step of a run (a crash's closing steps, the pending sweep):
// with bounds configured, PruneDumpDirectory of the run's dump directory
// (what |directory| gives, asked for only then) at the present time,
// keeping |own_dump| (the run's regular dump; empty when it wrote none); one
// message says how many dumps it removed, when it removed any. Without
// bounds it does nothing at all.
void BoundDumpStorage(const CrashReporterConfig& config, const std::string& own_dump,
                      const std::function<std::string()>& directory);

}  // namespace zq

#endif  // ZQ_CRASHREPORT_DUMP_STORAGE_H_
