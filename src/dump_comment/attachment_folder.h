// Where a dump's attachments are kept until it is uploaded, and how their
// parts are named in the upload: shared by the crash steps that copy them
// and the upload that sends them.
#ifndef ZQ_DUMP_COMMENT_ATTACHMENT_FOLDER_H_
#define ZQ_DUMP_COMMENT_ATTACHMENT_FOLDER_H_

#include <string>

namespace zq {

// The form parts of the attachments: this prefix and a two-digit number
// from 01, so that they follow the dump's part in the body's name order.
inline constexpr char kAttachmentPartPrefix[] = "zq_attachment_";

// The folder of |dump_path|'s attachments: the dump's path without ".dmp",
// then "_attachments".
inline std::string AttachmentFolder(const std::string& dump_path) {
  std::string base = dump_path;
  if (base.ends_with(".dmp")) base.resize(base.size() - 4);
  return base + "_attachments";
}

}  // namespace zq

#endif  // ZQ_DUMP_COMMENT_ATTACHMENT_FOLDER_H_
