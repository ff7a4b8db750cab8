// The run-time attachments: kept here and published as the string annotation
// "zq_attachments" ("<max bytes>\t<path>" lines), which the reporter takes
// out of the crash's annotations.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zq_crash_annotations.h"
#include "protocol/attachment_list.h"
#include "zq_crash_attachments.h"

namespace {

// Held from the change of the list until it is published, so that a slower thread cannot overwrite
// a newer list with an older one.
std::mutex g_attachments_mutex;
std::vector<std::pair<std::string, std::uint64_t>> g_attachments;

// Publishes the list; the caller holds g_attachments_mutex.
int Publish() {
  std::string text;
  // The whole list is rebuilt each time: a limit of 1024 for /tmp/a.log gives
  // "1024\t/tmp/a.log\n".
  for (const auto& [path, bytes] : g_attachments) text += std::to_string(bytes) + "\t" + path + "\n";
  return zq_crash_annotations_set_string(zq::kAttachmentListAnnotation, text.data(), text.size());
}

}  // namespace

extern "C" int zq_crash_client_add_attachment(const char* path, uint64_t max_bytes) {
  if (path == nullptr) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  // Reads at most one byte past the limit, enough to tell a path that is too long from one that
  // just fits.
  const std::string text(path, strnlen(path, ZQ_CRASH_ATTACHMENT_MAX_PATH + 1));
  if (text.size() > ZQ_CRASH_ATTACHMENT_MAX_PATH || !zq::IsAttachmentPath(text)) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  // The default is also the ceiling: 0 selects it and larger values are lowered to it.
  const std::uint64_t bytes =
      max_bytes == 0 ? ZQ_CRASH_ATTACHMENT_DEFAULT_BYTES : std::min<std::uint64_t>(max_bytes, ZQ_CRASH_ATTACHMENT_DEFAULT_BYTES);
  const std::lock_guard lock(g_attachments_mutex);
  const auto found = std::find_if(g_attachments.begin(), g_attachments.end(),
                                  [&](const auto& entry) { return entry.first == text; });
  // Looked for before the size check, so a known path can get a new limit even when the list is
  // full.
  if (found != g_attachments.end()) {
    found->second = bytes;
  } else if (g_attachments.size() == ZQ_CRASH_ATTACHMENT_MAX_FILES) {
    return ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY;
  } else {
    g_attachments.emplace_back(text, bytes);
  }
  return Publish();
}

extern "C" int zq_crash_client_remove_attachment(const char* path) {
  if (path == nullptr) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(g_attachments_mutex);
  // A path that is not listed changes nothing and is no error; the same list is published again.
  std::erase_if(g_attachments, [&](const auto& entry) { return entry.first == path; });
  return Publish();
}
