/*
 * Keeps each report as a few files named by its id, and writes new content under a hidden .part
 * name that is renamed once complete. Open has to succeed first, since the other methods reach
 * files through the descriptor it sets. An upload takes an id from NewReportId, fills the file of
 * CreatePartialDump and, if needed, of CreatePartialAttachments, and ends in Commit or Discard.
 * Stacks are written separately by WriteStacks and can be replaced later. The directory itself is
 * the state: no list of reports is held in memory.
 */
#include "collector/report_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "collector/private_directory.h"

namespace zq::collector {
namespace {

// RemoveLeftovers recognises files by these .part suffixes, so a new kind of partial file must be
// added there too.
constexpr char kDumpPart[] = ".dmp.part";
constexpr char kRecordPart[] = ".json.part";
constexpr char kStacksPart[] = ".stacks.part";
constexpr char kStacks[] = ".stacks.json";
constexpr char kAttachmentsPart[] = ".attachments.part";
constexpr char kAttachments[] = ".attachments";
constexpr char kLockName[] = "collector.lock";
constexpr char kRetiredName[] = "retired_groups.json";
constexpr char kRetiredPart[] = ".retired_groups.part";

std::string DumpName(std::string_view id) { return std::string(id) + ".dmp"; }
std::string RecordName(std::string_view id) { return std::string(id) + ".json"; }
std::string StacksName(std::string_view id) { return std::string(id) + kStacks; }
std::string PartialDumpName(std::string_view id) { return "." + std::string(id) + kDumpPart; }
std::string PartialRecordName(std::string_view id) { return "." + std::string(id) + kRecordPart; }
std::string PartialStacksName(std::string_view id) { return "." + std::string(id) + kStacksPart; }
std::string AttachmentsName(std::string_view id) { return std::string(id) + kAttachments; }
std::string PartialAttachmentsName(std::string_view id) { return "." + std::string(id) + kAttachmentsPart; }

// The JSON of the open file |file|, or discarded when it is not JSON. Read
// as it is parsed: the text is never held whole.
nlohmann::json ParseFile(platform::ScopedFile file) {
  // Ownership moves in two steps: if fdopen fails, |file| still closes the descriptor; once it
  // succeeds, the stream closes it, and release() prevents a second close.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(fdopen(file.get(), "rb"), &std::fclose);
  if (!stream) return nlohmann::json(nlohmann::json::value_t::discarded);
  file.release();
  // Bad syntax gives a discarded value, but running out of memory can still throw, which is why
  // callers keep this in a try block.
  return nlohmann::json::parse(stream.get(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::string NewReportId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  // Four 32-bit words of eight digits each make the 32 digits. The lowest four bits come first, so
  // 0x1234abcd adds "dcba4321".
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = random();
    for (int j = 0; j < 8; ++j, word >>= 4) id.push_back(kHex[word & 0xf]);
  }
  return id;
}

// A text that passes holds no slash or dot, so a name built from it stays inside the directory.
// Uppercase digits are refused, which leaves one spelling for each id.
bool IsReportId(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string UtcTimestampNow() {
  using namespace std::chrono;
  // Rounded down to whole milliseconds first, so the date and the time of day come from the same
  // instant. A time 3723004 ms into the day prints as 01:02:03.004. Fixed widths make the texts
  // sort in time order.
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

ReportStore::ReportStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

bool ReportStore::Open(std::string* why) {
  directory_fd_ = OpenDirectoryMadePrivate(directory_, "storage directory", why);
  if (!directory_fd_.valid()) return false;
  // Held while the collector runs: a second collector on the same storage
  // would take the files of the first's uploads for leftovers, and make or
  // rebuild the index under it.
  lock_ = OpenLockFile(directory_fd_.get(), kLockName, why);
  if (!lock_.valid()) {
    *why = "cannot lock the storage directory " + directory_.string() + ": " + *why;
    return false;
  }
  // Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK. The lock belongs to the
  // open descriptor, not to the file's existence, so a collector.lock left by an ended process
  // does not block the next start. |lock_| must stay open as long as the store is used.
  if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    *why = errno == EWOULDBLOCK
               ? "storage directory " + directory_.string() + " is in use by another collector (it holds " +
                     (directory_ / kLockName).string() + ")"
               : "cannot lock " + (directory_ / kLockName).string() + ": " + std::strerror(errno);
    lock_.Close();
    return false;
  }
  RemoveLeftovers();
  return true;
}

void ReportStore::RemoveLeftovers() const {
  const auto names = EntryNames(directory_fd_.get());
  if (!names) return;
  for (const std::string& name : *names) {
    const auto part_of = [&](std::string_view suffix) {
      // The length is compared first, which keeps substr in range. For ".dmp.part" it is 1 + 32 +
      // 9 = 42 characters.
      return name.size() == 1 + 32 + suffix.size() && name[0] == '.' && name.ends_with(suffix) &&
             IsReportId(std::string_view(name).substr(1, 32));
    };
    struct stat status{};
    // Such a dump remains when Commit stopped before its last rename or RemoveReport after its
    // first removal. Only ENOENT proves that the record is missing; after another error the dump
    // is kept. The order of the conditions matters, as errno must be the one fstatat set.
    const bool lone_dump = name.size() == 36 && name.ends_with(".dmp") &&
                           IsReportId(std::string_view(name).substr(0, 32)) &&
                           fstatat(directory_fd_.get(), RecordName(name.substr(0, 32)).c_str(), &status,
                                   AT_SYMLINK_NOFOLLOW) != 0 &&
                           errno == ENOENT;
    if (part_of(kDumpPart) || part_of(kRecordPart) || part_of(kStacksPart) || part_of(kAttachmentsPart) || lone_dump)
      Remove(name);
  }
}

// An existing |to| is replaced in one step, so readers find either the old file or the new one.
// Commit looks at errno after a failure, so nothing here may change it after renameat.
bool ReportStore::Rename(const std::string& from, const std::string& to, std::string* why) const {
  if (renameat(directory_fd_.get(), from.c_str(), directory_fd_.get(), to.c_str()) == 0) return true;
  *why = std::strerror(errno);
  return false;
}

void ReportStore::Remove(const std::string& name) const { unlinkat(directory_fd_.get(), name.c_str(), 0); }

// |id| is not checked here and must come from NewReportId. The caller owns the stream and must
// close it before Commit, or bytes still buffered may be missing from the stored dump.
std::FILE* ReportStore::CreatePartialDump(std::string_view id) const {
  const int fd = openat(directory_fd_.get(), PartialDumpName(id).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  // Without a stream nobody else would close the descriptor. The empty file stays until Discard.
  if (file == nullptr) close(fd);
  return file;
}

std::FILE* ReportStore::CreatePartialAttachments(std::string_view id) const {
  const int fd = openat(directory_fd_.get(), PartialAttachmentsName(id).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

platform::ScopedFile ReportStore::OpenAttachments(std::string_view id, std::uint64_t* size) const {
  return IsReportId(id) ? OpenStoredFile(directory_fd_.get(), AttachmentsName(id), size) : platform::ScopedFile();
}

// The record given to Commit already contains the crash summary, so the dump has to be readable
// under its partial name.
platform::ScopedFile ReportStore::OpenPartialDump(std::string_view id) const {
  return IsReportId(id) ? OpenStoredFile(directory_fd_.get(), PartialDumpName(id)) : platform::ScopedFile();
}

platform::ScopedFile ReportStore::OpenDump(std::string_view id, std::uint64_t* size) const {
  return IsReportId(id) ? OpenStoredFile(directory_fd_.get(), DumpName(id), size) : platform::ScopedFile();
}

platform::ScopedFile ReportStore::OpenStacks(std::string_view id, std::uint64_t* size) const {
  return IsReportId(id) ? OpenStoredFile(directory_fd_.get(), StacksName(id), size) : platform::ScopedFile();
}

bool ReportStore::Commit(std::string_view id, const nlohmann::json& record, std::string* why) {
  try {
    std::string error;
    // Each step runs only if the ones before it succeeded, and the record's rename comes last
    // because it makes the report exist. ENOENT for the attachments means that the upload had none
    // and is no failure.
    if (!Rename(PartialDumpName(id), DumpName(id), &error)) {
      *why = "cannot store the dump: " + error;
    } else if (!Rename(PartialAttachmentsName(id), AttachmentsName(id), &error) && errno != ENOENT) {
      *why = "cannot store the attachments: " + error;
    } else if (const auto partial_record = PartialRecordName(id);
               // Annotations are bytes; invalid UTF-8 is stored as U+FFFD.
               !WriteNewStoredFile(directory_fd_.get(), partial_record,
                                   record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      *why = "cannot write the report's record " + (directory_ / partial_record).string();
    } else if (!Rename(partial_record, RecordName(id), &error)) {
      *why = "cannot store the report's record: " + error;
    } else {
      return true;
    }
  } catch (const std::exception& e) {
    *why = std::string("cannot store the report: ") + e.what();
  }
  // The dump may already have its final name by now, so Discard removes final names as well as
  // partial ones.
  Discard(id);
  return false;
}

// Tries the names without knowing how far the upload came; missing files are ignored. Called on a
// stored report, it would delete that report.
void ReportStore::Discard(std::string_view id) {
  if (!IsReportId(id)) return;
  for (const auto& name : {PartialDumpName(id), PartialRecordName(id), DumpName(id), RecordName(id), StacksName(id),
                           PartialAttachmentsName(id), AttachmentsName(id)}) {
    Remove(name);
  }
}

bool ReportStore::WriteStacks(std::string_view id, const nlohmann::json& stacks, std::string* why) {
  try {
    const std::string partial = PartialStacksName(id);
    std::string error;
    // Files are created exclusively, so a partial file left by an earlier attempt would make this
    // one fail.
    Remove(partial);
    if (!WriteNewStoredFile(directory_fd_.get(), partial,
                            stacks.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      *why = "cannot write " + (directory_ / partial).string();
    } else if (!Rename(partial, StacksName(id), &error)) {
      *why = "cannot store the stacks: " + error;
    } else {
      return true;
    }
    Remove(partial);
  } catch (const std::exception& e) {
    *why = std::string("cannot store the stacks: ") + e.what();
  }
  return false;
}

std::optional<nlohmann::json> ReportStore::LoadStacks(std::string_view id) const {
  std::uint64_t size = 0;
  platform::ScopedFile file = OpenStacks(id, &size);
  // The size is checked before parsing, to bound the memory used. The caller gets no reason, so
  // missing and damaged stacks look the same.
  if (!file.valid() || size > kMaxStacksBytes) return std::nullopt;
  try {
    auto stacks = ParseFile(std::move(file));
    if (stacks.is_discarded() || !stacks.is_object()) return std::nullopt;
    return stacks;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> ReportStore::Load(std::string_view id, std::string* why) const {
  // Lets each failure below set the reason and return in one statement; |why| may be null.
  const auto damaged = [&](std::string text) -> std::optional<nlohmann::json> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  if (!IsReportId(id)) return damaged("not a report id");
  std::uint64_t size = 0;
  platform::ScopedFile file = OpenStoredFile(directory_fd_.get(), RecordName(id), &size);
  if (!file.valid()) {
    // Reads the errno left by OpenStoredFile, so no other call may come between.
    return damaged(errno == EINVAL ? "not a regular file" : std::string("cannot read it: ") + std::strerror(errno));
  }
  // The shift turns bytes back into MiB: 16u << 20 gives "larger than 16 MiB".
  if (size > kMaxRecordBytes) return damaged("larger than " + std::to_string(kMaxRecordBytes >> 20) + " MiB");
  try {
    auto record = ParseFile(std::move(file));
    if (record.is_discarded() || !record.is_object()) return damaged("not a JSON object");
    const auto id_field = record.find("id");
    const auto time_field = record.find("received_time");
    // The id inside must match the file's name, so a record copied to another id's name is
    // refused. The end() checks come before the iterators are used.
    if (id_field == record.end() || !id_field->is_string() || *id_field != id ||
        time_field == record.end() || !time_field->is_string()) {
      return damaged("without its id and received_time");
    }
    return record;
  } catch (const std::exception& e) {
    return damaged(std::string("cannot read it: ") + e.what());
  }
}

std::vector<std::string> ReportStore::RecordIds() const {
  std::vector<std::string> ids;
  // A directory that cannot be listed gives the same empty result as one without records.
  for (const auto& name : EntryNames(directory_fd_.get()).value_or(std::vector<std::string>())) {
    // 37 is 32 digits plus ".json". The length keeps out "<id>.stacks.json", which also ends in
    // .json but has 44 characters.
    if (name.size() == 37 && name.ends_with(".json") && IsReportId(name.substr(0, 32))) {
      ids.push_back(name.substr(0, 32));
    }
  }
  return ids;
}

std::uint64_t ReportStore::ReportBytes(std::string_view id) const {
  std::uint64_t bytes = 0;
  for (const std::string& name : {DumpName(id), RecordName(id), StacksName(id), AttachmentsName(id)}) {
    struct stat status {};
    // A file that is missing adds 0, so a report without stacks or attachments needs no special
    // case. A 1000-byte dump and a 200-byte record give 1200.
    if (fstatat(directory_fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
      bytes += static_cast<std::uint64_t>(status.st_size);
    }
  }
  return bytes;
}

// Counts by directory entry, not by report, so partial files, the lock file and the retired groups
// are included and the total can exceed the sum of ReportBytes. A file removed between the listing
// and fstatat is skipped.
std::uint64_t ReportStore::StoredBytes() const {
  std::uint64_t bytes = 0;
  for (const auto& name : EntryNames(directory_fd_.get()).value_or(std::vector<std::string>())) {
    struct stat status {};
    if (fstatat(directory_fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
      bytes += static_cast<std::uint64_t>(status.st_size);
    }
  }
  return bytes;
}

void ReportStore::RemoveReport(std::string_view id) {
  if (!IsReportId(id)) return;
  // If the run stops after this line, the dump has no record and RemoveLeftovers deletes it at the
  // next Open. With the dump removed first, a record could be left that points to nothing.
  Remove(RecordName(id));
  Remove(DumpName(id));
  Remove(StacksName(id));
  Remove(AttachmentsName(id));
}

bool ReportStore::WriteRetiredGroups(const nlohmann::json& groups, std::string* why) {
  std::string error;
  // RemoveLeftovers matches names with an id, which this one lacks, so a partial file from an
  // interrupted run is cleared here.
  Remove(kRetiredPart);
  if (!WriteNewStoredFile(directory_fd_.get(), kRetiredPart, groups.dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace))) {
    *why = "cannot write " + (directory_ / kRetiredPart).string();
  } else if (!Rename(kRetiredPart, kRetiredName, &error)) {
    *why = "cannot store the retired groups: " + error;
  } else {
    return true;
  }
  Remove(kRetiredPart);
  return false;
}

std::optional<nlohmann::json> ReportStore::LoadRetiredGroups() const {
  std::uint64_t size = 0;
  platform::ScopedFile file = OpenStoredFile(directory_fd_.get(), kRetiredName, &size);
  // Shares the size limit of records. As in LoadStacks, missing and damaged are not told apart, so
  // the caller has to manage without the retired groups in both cases.
  if (!file.valid() || size > kMaxRecordBytes) return std::nullopt;
  try {
    auto groups = ParseFile(std::move(file));
    if (groups.is_discarded() || !groups.is_array()) return std::nullopt;
    return groups;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zq::collector
