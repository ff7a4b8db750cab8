// A report's attachments: the further file parts of its upload (named
// kAttachmentPartPrefix and a number), kept one after the other in the
// store's <id>.attachments and listed in the record's "attachments"
// ([{"name", "size", "offset", "cut"}], "cut" when the part was longer than
// what is kept), shown on the report page with their sizes, their text
// escaped, each offered for download at /reports/<id>/attachments/<n>.
#ifndef ZQ_COLLECTOR_ATTACHMENTS_SECTION_H_
#define ZQ_COLLECTOR_ATTACHMENTS_SECTION_H_

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "collector/collector_routes.h"

namespace zq::collector {

inline constexpr char kAttachmentPartPrefix[] = "zq_attachment_";
// Attachments kept of one upload; further ones are dropped and counted.
inline constexpr std::size_t kMaxStoredAttachments = 16;
// Bytes kept of one attachment, and of all of one upload's.
inline constexpr std::uint64_t kMaxStoredAttachmentBytes = 1u << 20;
inline constexpr std::uint64_t kMaxStoredAttachmentsTotal = 4u << 20;
// Bytes of an attachment's text the page shows.
inline constexpr std::size_t kMaxShownAttachmentBytes = 4096;

// The report page's section: heading, a line per attachment (name, size,
// download link) with the start of its text (escaped; "binary" for bytes
// that are not UTF-8 text), read from |attachments_file| (-1: not shown);
// empty when the record lists none.
std::string AttachmentsHtml(const nlohmann::json& record, int attachments_file);

// GET /reports/<id>/attachments/<n>: attachment n (from 1) of the report as
// a download.
void HandleReportAttachment(const RouteContext& context, const httplib::Request& request,
                            httplib::Response& response);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_ATTACHMENTS_SECTION_H_
