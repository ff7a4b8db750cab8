// Where a dump's attachments are kept until it is uploaded, their bounds, how
// their parts are named in the upload, and the other files that go with a
// dump: shared by the crash steps that copy them, the upload that sends them
// and what removes dumps.
#ifndef ZQ_DUMP_COMMENT_ATTACHMENT_FOLDER_H_
#define ZQ_DUMP_COMMENT_ATTACHMENT_FOLDER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zq {

// The form parts of the attachments: this prefix and a two-digit number
// from 01, so that they follow the dump's part in the body's name order.
inline constexpr char kAttachmentPartPrefix[] = "zq_attachment_";

// Bounds of the attachments of one report: the tail copied of each file, the
// files and the bytes of all of them.
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 256u << 10;
inline constexpr std::size_t kMaxReportAttachments = 16;
inline constexpr std::uint64_t kMaxReportAttachmentBytes = 2u << 20;

// The files that go with the regular dump |dump| (a name or a path), removed
// with it: its installation manifest (<dump>.json) and its full-memory dump
// (<dump without .dmp>_full.dmp).
inline std::array<std::string, 2> DumpCompanionFiles(std::string_view dump) {
  const std::size_t keep = dump.size() >= 4 ? dump.size() - 4 : 0;
  return {std::string(dump) + ".json", std::string(dump.substr(0, keep)) + "_full.dmp"};
}

// The folder of |dump_path|'s attachments: the dump's path without ".dmp",
// then "_attachments".
inline std::string AttachmentFolder(const std::string& dump_path) {
  std::string base = dump_path;
  if (base.ends_with(".dmp")) base.resize(base.size() - 4);
  return base + "_attachments";
}

}  // namespace zq

#endif  // ZQ_DUMP_COMMENT_ATTACHMENT_FOLDER_H_
