/*
 * Measures a dump directory and deletes dumps from it until its age and size bounds hold or no
 * removable dump is left. One listing yields both the sorted dumps and a map of file sizes;
 * pruning works from that snapshot and subtracts what it deletes instead of listing again. Three
 * passes run in order: expired uploaded dumps, then the oldest uploaded ones, then the oldest
 * pending ones, the last two only while the total is over the size bound. BoundDumpStorage wraps
 * this for a run, taking the bounds from the configuration and reporting the counts.
 */
#include "crashreport/dump_storage.h"

#include <algorithm>
#include <map>

#include "crashreport/crash_report.h"
#include "dump_comment/attachment_folder.h"
#include "dump_comment/minidump_comment.h"
#include "log/logging.h"
#include "minidump/minidump_format.h"
#include "platform/clock.h"
#include "platform/directory_usage.h"
#include "platform/file_io.h"
#include "platform/mapped_file.h"
#include "platform/path_names.h"

namespace zq {
namespace {

constexpr std::int64_t kMicrosPerDay = std::int64_t{86400} * 1000000;
constexpr std::uint64_t kBytesPerMib = std::uint64_t{1} << 20;

// Only the extension is compared without regard to case. Full dumps are left out here because they
// are counted and removed as companions of their regular dump.
bool IsRegularDumpName(std::string_view name) {
  if (name.size() < 4 || name.find("_full.dmp") != std::string_view::npos) return false;
  std::string extension(name.substr(name.size() - 4));
  for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return extension == ".dmp";
}

// True when the dump's comment says it was uploaded; a dump without a
// comment (no server configured when it was written) is pending, quietly.
bool IsMarkedUploaded(const std::string& path) {
  platform::MappedFile file(path, false);
  // A dump that cannot be read counts as pending, here and below, so it is exempt from the age
  // bound and is among the last to go for size.
  if (file.status() != platform::MappedFile::Status::kOk) return false;
  std::uint32_t rva = 0, size = 0;
  std::int32_t error = 0;
  // The sum is widened to 64 bits because it could wrap in 32: an rva of 0xFFFFFFF0 with a size of
  // 0x20 would give 0x10 and pass the check.
  if (!platform::FindMinidumpStream(file, minidump::kCommentStreamA, &rva, &size, &error) ||
      rva == 0 || size == 0 || std::uint64_t{rva} + size > file.size()) {
    return false;
  }
  std::string text(reinterpret_cast<const char*>(file.data() + rva), size);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return !text.empty() && ParseMinidumpComment(text).uploaded;
}


// Removes |dump| and its files (its full dump, its manifest, its
// attachments' folder, no link in it followed) from |directory|; the bytes
// removed, 0 when the dump itself could not be removed (its files then stay
// too).
std::uint64_t RemoveDump(const std::string& directory, const StoredDump& dump,
                         const std::map<std::string, std::uint64_t>& sizes) {
  // The dump goes first: if it cannot be deleted, its companions must stay with it.
  if (!platform::DeleteFilePath(platform::AppendPathComponent(directory, dump.name))) return 0;
  std::uint64_t removed = sizes.at(dump.name);
  for (const std::string& companion : DumpCompanionFiles(dump.name)) {
    // Only companions seen in the listing are tried, and only those really deleted are counted, so
    // the caller's total still includes a file that stays behind.
    const auto size = sizes.find(companion);
    if (size != sizes.end() &&
        platform::DeleteFilePath(platform::AppendPathComponent(directory, companion))) {
      removed += size->second;
    }
  }
  // The folder's content is not part of the directory's total, which covers files directly inside
  // it, so its removal adds nothing to the returned bytes. A failure here is only reported, as the
  // dump is already gone.
  const std::string attachments = AttachmentFolder(platform::AppendPathComponent(directory, dump.name));
  if (!platform::DeleteFolderOfFiles(attachments))
    PrintMessage("[zq_crash] dump storage: cannot remove %s", attachments.c_str());
  return removed;
}

// ReadDumpDirectory, with the size of every file by name in |sizes|.
std::optional<DumpDirectoryContent> ReadContent(const std::string& directory,
                                                std::map<std::string, std::uint64_t>* sizes) {
  const auto files = platform::ListDirectoryFiles(directory);
  if (!files) return std::nullopt;
  DumpDirectoryContent content;
  // All sizes are collected before any dump is built, since a companion may be listed after its
  // dump and would otherwise be missed.
  for (const platform::DirectoryFile& file : *files) {
    (*sizes)[file.name] = file.bytes;
    content.total_bytes += file.bytes;
  }
  for (const platform::DirectoryFile& file : *files) {
    if (!IsRegularDumpName(file.name)) continue;
    StoredDump dump{file.name, file.bytes, file.modified,
                    IsMarkedUploaded(platform::AppendPathComponent(directory, file.name))};
    for (const std::string& companion : DumpCompanionFiles(file.name)) {
      if (const auto size = sizes->find(companion); size != sizes->end())
        dump.bytes += size->second;
    }
    content.dumps.push_back(std::move(dump));
  }
  std::sort(content.dumps.begin(), content.dumps.end(),
            [](const StoredDump& a, const StoredDump& b) {
              // The name breaks ties, so dumps with equal times are removed in a fixed order.
              return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
            });
  return content;
}

}  // namespace

std::optional<DumpDirectoryContent> ReadDumpDirectory(const std::string& directory) {
  std::map<std::string, std::uint64_t> sizes;
  return ReadContent(directory, &sizes);
}

DumpStorageLimits DumpStorageLimitsOf(const CrashReporterConfig& config) {
  DumpStorageLimits limits;
  if (config.max_dump_dir_mib > 0)
    limits.max_bytes = std::uint64_t(config.max_dump_dir_mib) * kBytesPerMib;
  // Past a hundred years an age bound removes nothing a smaller one would keep.
  constexpr std::int64_t kLongestDays = 36525;
  if (config.max_dump_age_days > 0) {
    // The cap also keeps the product in range: 36525 days are about 3.2e15 microseconds, while
    // 2147483647 days would be about 1.9e20, past the signed 64-bit maximum of about 9.2e18.
    limits.max_age_micros =
        std::min<std::int64_t>(config.max_dump_age_days, kLongestDays) * kMicrosPerDay;
  }
  return limits;
}

PrunedDumps PruneDumpDirectory(const std::string& directory, const DumpStorageLimits& limits,
                               std::string_view kept_dump, std::int64_t now) {
  PrunedDumps pruned;
  if (limits.max_bytes == 0 && limits.max_age_micros == 0) return pruned;
  std::map<std::string, std::uint64_t> sizes;
  const std::optional<DumpDirectoryContent> content = ReadContent(directory, &sizes);
  // On both early returns bytes_left stays 0, which then says nothing about the directory's real
  // size.
  if (!content) return pruned;
  const std::string kept(platform::BaseName(kept_dump));
  std::uint64_t total = content->total_bytes;
  // Runs parallel to content->dumps, so that a dump removed in one pass is skipped by the later
  // ones.
  std::vector<bool> gone(content->dumps.size(), false);
  // Removes dump |i| when |wanted| says so; counts it in |count|.
  const auto remove = [&](std::size_t i, bool wanted, std::size_t* count) {
    const StoredDump& dump = content->dumps[i];
    if (!wanted || gone[i] || dump.name == kept) return;
    const std::uint64_t removed = RemoveDump(directory, dump, sizes);
    // A failed removal leaves the total, the count and the mark as they were. The size passes then
    // go on to the next oldest dump, and an expired dump that failed may be tried again for size.
    if (removed == 0) return;
    gone[i] = true;
    // The minimum keeps the unsigned total from wrapping to a huge value, which would make the
    // directory look over its bound.
    total -= std::min(total, removed);
    ++*count;
  };
  // Reads the running total at each call, so the loops below stop as soon as it equals the bound
  // or drops under it.
  const auto over = [&] { return limits.max_bytes != 0 && total > limits.max_bytes; };
  // This pass visits every dump whatever the total. Pending dumps do not expire, and a dump
  // exactly as old as the bound stays.
  for (std::size_t i = 0; i < gone.size(); ++i) {
    const StoredDump& dump = content->dumps[i];
    remove(
        i,
        limits.max_age_micros != 0 && dump.uploaded && now - dump.modified > limits.max_age_micros,
        &pruned.expired);
  }
  // For example, 5 MiB with a bound of 4 MiB must lose 1024 KiB: an oldest dump of 33 KiB and 59
  // more of 17 KiB free 1036 KiB, so 60 go.
  for (std::size_t i = 0; i < gone.size() && over(); ++i) {
    remove(i, content->dumps[i].uploaded, &pruned.uploaded);
  }
  for (std::size_t i = 0; i < gone.size() && over(); ++i) {
    remove(i, !content->dumps[i].uploaded, &pruned.pending);
  }
  pruned.bytes_left = total;
  return pruned;
}

void BoundDumpStorage(const CrashReporterConfig& config, const std::string& own_dump,
                      const std::function<std::string()>& dump_directory) {
  const DumpStorageLimits limits = DumpStorageLimitsOf(config);
  if (limits.max_bytes == 0 && limits.max_age_micros == 0) return;
  const std::string directory = dump_directory();
  if (directory.empty()) return;
  const PrunedDumps pruned =
      PruneDumpDirectory(directory, limits, own_dump, platform::CurrentTimeMicrosSince1601());
  if (pruned.total() == 0) return;
  const std::string text = "removed " + std::to_string(pruned.total()) + " dumps from " +
                           directory + " (" + std::to_string(pruned.expired) + " uploaded past " +
                           std::to_string(config.max_dump_age_days) + " days, " +
                           std::to_string(pruned.uploaded) + " uploaded and " +
                           std::to_string(pruned.pending) + " pending over " +
                           std::to_string(config.max_dump_dir_mib) + " MiB), " +
                           std::to_string(pruned.bytes_left) + " bytes left";
  // The text is passed as an argument, so a percent sign in the directory's name is not read as a
  // format.
  PrintMessage("[zq_crash] dump storage: %s", text.c_str());
}

}  // namespace zq
