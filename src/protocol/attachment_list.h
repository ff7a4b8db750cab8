// How the application names its run-time attachments to the reporter: the
// string annotation kAttachmentListAnnotation, one line per file,
// "<max bytes>\t<absolute path>\n". Both sides check every path with
// IsAttachmentPath; the reporter because the list comes from the crashed
// process's memory.
#ifndef ZQ_PROTOCOL_ATTACHMENT_LIST_H_
#define ZQ_PROTOCOL_ATTACHMENT_LIST_H_

#include <string_view>

namespace zq {

inline constexpr char kAttachmentListAnnotation[] = "zq_attachments";

// True for an absolute path of a local file: "/..." or "X:\..." ("X:/...");
// never for a relative path, a network or device path ("\\host\share",
// "//host/share", "\\.\pipe\x"), or one holding a line break or a tab.
inline bool IsAttachmentPath(std::string_view path) {
  if (path.find_first_of("\n\r\t") != std::string_view::npos) return false;
  if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) return false;
  if (path.starts_with('/')) return true;
  const char drive = path.empty() ? '\0' : path[0];
  return path.size() >= 3 && ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

}  // namespace zq

#endif  // ZQ_PROTOCOL_ATTACHMENT_LIST_H_
