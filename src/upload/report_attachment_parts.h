// A dump's attachments in its upload: the files of its attachments' folder
// as further file parts of the same form, and the folder removed once the
// server accepted the dump.
#ifndef ZQ_UPLOAD_REPORT_ATTACHMENT_PARTS_H_
#define ZQ_UPLOAD_REPORT_ATTACHMENT_PARTS_H_

#include <string>

#include "upload/multipart_form_builder.h"

namespace zq {

// Adds each regular file of AttachmentFolder(|dump_path|) (in name order,
// at most 16) to |builder| as part "zq_attachment_NN" with its file name;
// a file that cannot be opened is left out with a message. Returns the
// number added; 0 when there is no folder.
int AttachReportAttachments(const std::string& dump_path, MultipartFormBuilder* builder);

// Removes the attachments' folder of |dump_path| and what it holds,
// following no link; a message when something stays.
void RemoveReportAttachments(const std::string& dump_path);

}  // namespace zq

#endif  // ZQ_UPLOAD_REPORT_ATTACHMENT_PARTS_H_
