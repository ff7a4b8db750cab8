// The copy of one attachment's tail on Windows: not made yet; the request
// gives a line saying so.
#include "crashreport/report_attachments.h"

namespace zq {

AttachmentCopy CopyAttachmentTail(const std::string& source, std::uint64_t, const std::string&) {
  AttachmentCopy copy;
  copy.source = source;
  copy.line = "attachments are not copied on Windows yet";
  return copy;
}

}  // namespace zq
