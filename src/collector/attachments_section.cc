/*
 * Shows a report's attachments on its page and serves each one as a download. Both paths go
 * through Entry, which takes the name, offset and size from the report's JSON record and rejects
 * what is damaged or too large; the bytes are then read with pread from one file that holds the
 * attachments one after the other. AttachmentsHtml numbers its links from 1, and
 * HandleReportAttachment turns that number back into an index from 0.
 */
#include "collector/attachments_section.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "collector/html_page.h"
#include "collector/report_store.h"

namespace zq::collector {
namespace {

using json = nlohmann::json;

// The record's attachment |index| (from 0) as offset and size, checked
// against each other; false when it is missing or damaged.
bool Entry(const json& record, std::size_t index, std::string* name, std::uint64_t* offset, std::uint64_t* size) {
  if (!record.is_object()) return false;
  const auto list = record.find("attachments");
  if (list == record.end() || !list->is_array() || index >= list->size()) return false;
  const json& entry = (*list)[index];
  // The null default makes a missing field fail the type test instead of throwing.
  if (!entry.is_object() || !entry.value("offset", json()).is_number_unsigned() ||
      !entry.value("size", json()).is_number_unsigned() || !entry.value("name", json()).is_string())
    return false;
  *name = entry["name"].get<std::string>();
  *offset = entry["offset"].get<std::uint64_t>();
  *size = entry["size"].get<std::uint64_t>();
  // With both bounded, offset + size stays within 5 MiB and cannot wrap in the handler's later
  // check. The outputs are already set by now, so use them only on true.
  return *offset <= kMaxStoredAttachmentsTotal && *size <= kMaxStoredAttachmentBytes;
}

// The first bytes of an attachment as the page shows them.
std::string Preview(int file, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxShownAttachmentBytes)), '\0');
  const ssize_t got = file < 0 ? -1 : pread(file, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (got < 0) return "<p>(not readable)</p>\n";
  bytes.resize(static_cast<std::size_t>(got));
  if (bytes.find('\0') != std::string::npos) return "<p>(binary)</p>\n";
  return "<pre>" + ShownText(bytes, kMaxShownAttachmentBytes) + "</pre>\n";
}

// A file name safe in a Content-Disposition header.
std::string DownloadName(const std::string& name) {
  std::string safe;
  // Quotes and line breaks must not reach the header value: a b".txt becomes a_b_.txt. Each byte
  // of a multi-byte character becomes its own underscore.
  for (const char c : name.substr(0, 100)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  return safe.empty() ? "attachment" : safe;
}

}  // namespace

std::string AttachmentsHtml(const json& record, int attachments_file) {
  if (!record.is_object() || !record.value("attachments", json()).is_array() || record["attachments"].empty())
    return {};
  const std::string id = ShownText(record.value("id", std::string()));
  const json& list = record["attachments"];
  std::string html = "<h2>Attachments (" + std::to_string(list.size()) + ")</h2>\n";
  for (std::size_t i = 0; i < list.size() && i < kMaxStoredAttachments; ++i) {
    std::string name;
    std::uint64_t offset = 0, size = 0;
    // A damaged entry still uses up its number, so the links after it match the handler's
    // numbering.
    if (!Entry(record, i, &name, &offset, &size)) {
      html += "<p>(a damaged entry)</p>\n";
      continue;
    }
    const bool cut = list[i].value("cut", false);
    html += "<h3 class=\"mono\">" + ShownText(name) + "</h3>\n<p>" + std::to_string(size) + " bytes" +
            (cut ? " (cut: the upload sent more)" : "") + " · <a href=\"/reports/" + id + "/attachments/" +
            std::to_string(i + 1) + "\">download</a></p>\n" + Preview(attachments_file, offset, size);
  }
  if (const auto dropped = record.value("attachments_dropped", 0); dropped > 0) {
    html += "<p>" + std::to_string(dropped) + " further attachment(s) not kept</p>\n";
  }
  return html;
}

void HandleReportAttachment(const RouteContext& context, const httplib::Request& request,
                            httplib::Response& response) {
  const std::string id = request.matches[1].str();
  const std::string number = request.matches[2].str();
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), index);
  const auto record = context.store->Load(id);
  std::string name;
  std::uint64_t offset = 0, size = 0, file_size = 0;
  // The order matters: the record is tested before Entry uses it, and 0 is refused before index -
  // 1 could wrap. The end test refuses digits followed by other text.
  if (!record || error != std::errc() || end != number.data() + number.size() || index == 0 ||
      !Entry(*record, index - 1, &name, &offset, &size)) {
    return Refuse(response, 404, "no such attachment");
  }
  // The provider runs after this handler has returned, so its shared pointer must keep the file
  // open until the response is done.
  auto file = std::make_shared<platform::ScopedFile>(context.store->OpenAttachments(id, &file_size));
  if (!file->valid() || offset + size > file_size) return Refuse(response, 404, "no such attachment");
  response.set_header("Content-Disposition", "attachment; filename=\"" + DownloadName(name) + "\"");
  response.set_content_provider(size, "application/octet-stream",
                                [file, offset](std::size_t at, std::size_t length, httplib::DataSink& sink) {
                                  char buffer[65536];
                                  // at counts from the start of the attachment: with offset 1000,
                                  // the call for at = 65536 reads at 66536.
                                  const ssize_t got = pread(file->get(), buffer, std::min(length, sizeof buffer),
                                                            static_cast<off_t>(offset + at));
                                  // False on an error or an early end of file stops the transfer,
                                  // which could otherwise never reach size.
                                  return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
                                });
}

}  // namespace zq::collector
