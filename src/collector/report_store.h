// The collector's storage directory: one minidump and one JSON record per
// report, both named by the report's id. Names come only from the collector;
// nothing a client sends ever becomes part of a path.
//
// Layout of the directory:
//   <id>.dmp              the minidump as received (decompressed)
//   <id>.json             the report's record (see ReportRecordJson)
//   <id>.stacks.json      the report's walked stacks (see stack_walk.h)
//   <id>.attachments      the report's attachments, one after the other (its
//                         record lists them; see attachments_section.h)
//   .<id>.attachments.part  attachments being received
//   .<id>.dmp.part        an upload being received (removed when it fails)
//   .<id>.json.part       a record being written
//   .<id>.stacks.part     walked stacks being written
//   index.sqlite3         the index of reports and groups (see report_index.h)
//   retired_groups.json   the counts and first dates of removed reports'
//                         groups (see retention.h)
//   collector.lock        locked (flock) by the one collector that uses it
// A report exists once its .json is in place; the .dmp is renamed before it.
// The directory is the collector user's own and private (0700), every file
// in it 0600 and created exclusively. Every file is reached through the
// directory's descriptor and never through a symbolic link. Opening the
// store takes its lock, then removes what an interrupted run left: the .part
// files, and a .dmp without its .json.
#ifndef ZQ_COLLECTOR_REPORT_STORE_H_
#define ZQ_COLLECTOR_REPORT_STORE_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"

namespace zq::collector {

// The largest record file read; the collector writes far smaller ones.
inline constexpr std::uintmax_t kMaxRecordBytes = 16u << 20;
// The largest stacks file read (kMaxWalkThreads threads of kMaxWalkFrames).
inline constexpr std::uintmax_t kMaxStacksBytes = 96u << 20;

// A fresh report id: 32 lowercase hexadecimal digits of 16 random bytes.
std::string NewReportId();

// True when |text| has the form of a report id (so that it can name a file).
bool IsReportId(std::string_view text);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string UtcTimestampNow();

class ReportStore final {
 public:
  explicit ReportStore(std::filesystem::path directory);

  // Opens the directory as OpenDirectoryMadePrivate does (created 0700 when
  // missing; refused when it is a symbolic link, another user's or shared),
  // takes its lock, then removes the leftovers of an interrupted run. False
  // with the reason in |why| when the directory is refused, or another
  // collector holds its lock.
  bool Open(std::string* why);

  const std::filesystem::path& directory() const { return directory_; }
  // The directory's descriptor, valid once Open succeeded.
  int directory_fd() const { return directory_fd_.get(); }
  // Creates the partial dump of |id| (exclusively, 0600) for writing; null
  // when it cannot.
  std::FILE* CreatePartialDump(std::string_view id) const;
  // Creates the partial attachments file of |id| (exclusively, 0600) for
  // writing; null when it cannot. Commit keeps it when there is one.
  std::FILE* CreatePartialAttachments(std::string_view id) const;
  // The attachments file of the report |id|, opened for reading; invalid as
  // OpenDump.
  platform::ScopedFile OpenAttachments(std::string_view id, std::uint64_t* size = nullptr) const;
  // The partial dump of |id|, opened for reading; invalid when there is none.
  platform::ScopedFile OpenPartialDump(std::string_view id) const;
  // The dump of the report |id|, opened for reading; its size goes to |size|
  // when given. Invalid when |id| is no report id or there is no dump (a
  // symbolic link or anything but a regular file in its place included).
  platform::ScopedFile OpenDump(std::string_view id, std::uint64_t* size = nullptr) const;
  // The walked stacks of |id| as stored, opened for reading; invalid as
  // OpenDump.
  platform::ScopedFile OpenStacks(std::string_view id, std::uint64_t* size = nullptr) const;

  // Turns the received dump of |id| into a report with |record|: renames the
  // partial dump, then writes the record through a temporary file. On failure
  // (reason in |why|) nothing of |id| is left behind. Never throws.
  bool Commit(std::string_view id, const nlohmann::json& record, std::string* why);
  // Removes whatever an upload of |id| left behind.
  void Discard(std::string_view id);

  // The record of |id|; nullopt (with the reason in |why| when given) when
  // there is none, or it is damaged: larger than kMaxRecordBytes, not JSON,
  // or without its "id" and "received_time" texts.
  std::optional<nlohmann::json> Load(std::string_view id, std::string* why = nullptr) const;
  // Replaces the walked stacks of |id| (through a temporary file); false
  // with the reason in |why| when they cannot be written.
  bool WriteStacks(std::string_view id, const nlohmann::json& stacks, std::string* why);
  // The walked stacks of |id|; nullopt when there are none or they are
  // damaged (larger than kMaxStacksBytes or not a JSON object).
  std::optional<nlohmann::json> LoadStacks(std::string_view id) const;
  // Where the index of reports and groups is kept.
  std::filesystem::path IndexPath() const { return directory_ / "index.sqlite3"; }

  // The ids of every record file, in no order (the records are not read).
  std::vector<std::string> RecordIds() const;

  // Bytes of the report |id|'s files: dump, record, stacks and attachments.
  std::uint64_t ReportBytes(std::string_view id) const;
  // Bytes of every regular file of the directory (the reports and the
  // index; a symbol folder inside it not).
  std::uint64_t StoredBytes() const;
  // Removes the report |id|: its record first, so that it is gone at once,
  // then its dump, stacks and attachments.
  void RemoveReport(std::string_view id);
  // What the retention kept of the reports it removed (see
  // RetiredGroup), beside the reports so that an index made anew has it:
  // replaced through a temporary file; false with the reason in |why|.
  bool WriteRetiredGroups(const nlohmann::json& groups, std::string* why);
  // Nullopt when there is none or it is damaged (not a JSON array, or larger
  // than kMaxRecordBytes).
  std::optional<nlohmann::json> LoadRetiredGroups() const;

 private:
  // Renames the file |from| of the directory to |to|; false with the reason
  // in |why|.
  bool Rename(const std::string& from, const std::string& to, std::string* why) const;
  // Removes the file |name| of the directory, if it is there.
  void Remove(const std::string& name) const;
  // Removes the .part files and the dumps without a record.
  void RemoveLeftovers() const;

  std::filesystem::path directory_;
  platform::ScopedFile directory_fd_;
  platform::ScopedFile lock_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_REPORT_STORE_H_
