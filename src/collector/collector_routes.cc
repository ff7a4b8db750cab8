/*
 * Answers the collector's requests: uploads are received and stored, groups and reports are read
 * back as pages or JSON. An upload streams through UploadReceiver into partial files in the store
 * while its limits are counted; then the files are closed, the dump is summarised, the record is
 * committed and the triage is told, in that order. Until the commit, PendingReport discards what
 * was stored on any way out. The group and report handlers gather their data from the index and
 * the store first and then render it in the form asked for.
 */
#include "collector/collector_routes.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "collector/attachments_section.h"
#include "collector/cut_text.h"
#include "collector/file_read_stream.h"
#include "collector/group_filter.h"
#include "collector/group_list_parts.h"
#include "collector/guarded_http_server.h"
#include "collector/html_page.h"
#include "collector/multipart_reader.h"
#include "collector/report_json.h"
#include "collector/report_record.h"
#include "collector/symbol_upload.h"
#include "collector/triage_pages.h"
#include "collector/version_order.h"

namespace zq::collector {
namespace {

// The page a list request asks for with ?page=N (1 when absent or not a
// number; the caller clamps it).
long RequestedPage(const httplib::Request& request) {
  const std::string text = request.get_param_value("page");
  long page = 1;
  // The whole text has to be a number: "3x" and an empty text give 1. "-5" is returned as it is,
  // which is why the result needs clamping.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), page);
  return error == std::errc() && end == text.data() + text.size() ? page : 1;
}

void SendJson(httplib::Response& response, const nlohmann::json& value) {
  // Strings from clients may hold broken UTF-8, on which dump would throw by default; this handler
  // writes the replacement character instead.
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  response.set_header("Content-Type", "application/json");
}

// An answer of |status| that says what was wrong or not found: a page with
// |title| and |text|, or {"error": text} for a JSON request.
void SendError(httplib::Response& response, int status, const std::string& title, const std::string& text,
               bool json) {
  response.status = status;
  if (json) {
    response.body = nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.set_header("Content-Type", "application/json");
    return;
  }
  response.body = HtmlPage(title, "<h1>" + ShownText(title) + "</h1>\n<p>" + ShownText(text) +
                                      "</p>\n<p><a href=\"/\">All crash groups</a></p>");
  response.set_header("Content-Type", "text/html; charset=utf-8");
}

void SendHtml(httplib::Response& response, std::string page) {
  response.body = std::move(page);
  response.set_header("Content-Type", "text/html; charset=utf-8");
}

// Removes what an upload stored unless it became a report.
class PendingReport final {
 public:
  PendingReport(ReportStore* store, std::string id) : store_(store), id_(std::move(id)) {}
  // Runs on each refusal and when an exception unwinds, also before any file was made, so Discard
  // has to accept an id with nothing stored.
  ~PendingReport() {
    if (!committed_) store_->Discard(id_);
  }
  PendingReport(const PendingReport&) = delete;
  PendingReport& operator=(const PendingReport&) = delete;
  void Committed() { committed_ = true; }

 private:
  ReportStore* store_;
  std::string id_;
  bool committed_ = false;
};

// Receives one multipart upload as its (inflated) body arrives: form fields
// into |upload|, the dump part into the partial dump file. Every byte counts:
// the body toward |max_upload_bytes|, part headers (the names among them)
// and field values toward kMaxFieldBytes.
class UploadReceiver final {
 public:
  // The reader's callbacks capture this, so the object has to stay where it was built. The store
  // and |upload| are borrowed and must outlive it.
  UploadReceiver(ReportStore* store, ReceivedUpload* upload, std::string boundary,
                 std::uint64_t max_upload_bytes)
      : store_(store),
        upload_(upload),
        max_upload_bytes_(max_upload_bytes),
        form_(std::move(boundary), kMaxPartHeaderBytes,
              [this](const MultipartReader::Part& part) { return OnPart(part); },
              [this](const char* data, std::size_t size) { return OnData(data, size); }) {}
  ~UploadReceiver() {
    CloseDump();
    CloseAttachments();
  }

  // Returning false makes the HTTP library stop reading. The limit itself is still allowed: with
  // 512 MiB, byte 536870913 is the first one refused.
  bool OnBody(const char* data, std::size_t size) {
    body_bytes_ += size;
    if (body_bytes_ > max_upload_bytes_) {
      return Fail(413, "upload larger than " + MibText(max_upload_bytes_));
    }
    if (size > 0) NoteRequestBodyContent();
    // Feed calls OnPart and OnData. It fails when one of them did, with the reason already noted
    // by Fail, or when the form is broken; a broken form leaves failure_status_ at 0, and
    // ReceiveUpload then answers 400.
    if (form_.Feed(std::string_view(data, size))) return true;
    if (form_.status() == MultipartReader::Status::kHeaderTooLarge) {
      return Fail(413, "a form part's header is larger than " +
                           std::to_string(kMaxPartHeaderBytes >> 10) + " KiB");
    }
    return false;
  }

  // Closes the dump file; false when its last writes failed.
  bool CloseDump() {
    if (dump_ == nullptr) return true;
    // fclose writes out what is still buffered, so a full disk may show only here. The pointer is
    // set to null so that a second call, such as the destructor's, does nothing.
    const bool closed = std::fclose(dump_) == 0;
    dump_ = nullptr;
    return closed;
  }

  // Closes the attachments file; false when its last writes failed.
  bool CloseAttachments() {
    if (attachments_ == nullptr) return true;
    const bool closed = std::fclose(attachments_) == 0;
    attachments_ = nullptr;
    return closed;
  }

  bool complete() const { return form_.status() == MultipartReader::Status::kComplete; }
  bool has_dump() const { return has_dump_; }
  int failure_status() const { return failure_status_; }
  const std::string& failure() const { return failure_; }

 private:
  enum class Kind { kField, kDump, kAttachment, kIgnored };

  bool OnPart(const MultipartReader::Part& part) {
    // Counted before the part is looked at, so ignored parts and parts without data also use up
    // the limit.
    if (!CountField(part.header_bytes)) return false;
    if (part.name == kDumpPartName && !has_dump_) {
      dump_ = store_->CreatePartialDump(upload_->id);
      if (dump_ == nullptr) return Fail(500, "cannot create the dump file in the storage");
      // Set only once the file exists; ReceiveUpload later reads it to tell whether a dump part
      // came.
      has_dump_ = true;
      upload_->dump_file_name = part.filename;
      kind_ = Kind::kDump;
    } else if (!part.filename.empty() && part.name.starts_with(kAttachmentPartPrefix)) {
      kind_ = StartAttachment(part.filename) ? Kind::kAttachment : Kind::kIgnored;
    } else if (part.name == kDumpPartName || !part.filename.empty()) {
      kind_ = Kind::kIgnored;  // only the first dump counts; other files are not kept
    } else {
      kind_ = Kind::kField;
      // A field sent twice keeps its last value, since the text is cleared when the part starts.
      // The pointer lets OnData append as the value arrives in pieces.
      field_ = &upload_->annotations[part.name];
      field_->clear();
    }
    return true;
  }

  bool OnData(const char* data, std::size_t size) {
    // kind_ holds what the latest OnPart decided. Data of an ignored part matches no branch and
    // counts only toward the body limit.
    if (kind_ == Kind::kField) {
      if (!CountField(size)) return false;
      field_->append(data, size);
    } else if (kind_ == Kind::kDump) {
      if (std::fwrite(data, 1, size, dump_) != size) {
        return Fail(500, "cannot write the dump file in the storage");
      }
      upload_->dump_size += size;
    } else if (kind_ == Kind::kAttachment) {
      return KeepAttachmentData(data, size);
    }
    return true;
  }

  // Starts keeping an attachment named |file_name|; false when the upload
  // has kMaxStoredAttachments already (the part is then dropped, counted).
  bool StartAttachment(const std::string& file_name) {
    if (upload_->attachments.size() == kMaxStoredAttachments) {
      ++upload_->attachments_dropped;
      return false;
    }
    // One file holds all attachments one after another and is made with the first of them; an
    // upload without attachments makes none.
    if (attachments_ == nullptr) {
      attachments_ = store_->CreatePartialAttachments(upload_->id);
      if (attachments_ == nullptr) return Fail(500, "cannot create the attachments file in the storage");
    }
    // With a first attachment of 100 bytes and a second of 50, the offsets are 0 and 100, and
    // attachment_bytes_ ends at 150.
    upload_->attachments.push_back(
        {{"name", file_name}, {"size", 0}, {"offset", attachment_bytes_}, {"cut", false}});
    return true;
  }

  // Keeps what fits the bounds of one attachment and of all; the rest is
  // dropped and the attachment marked cut.
  bool KeepAttachmentData(const char* data, std::size_t size) {
    // The last entry is the current part's: this kind is chosen only after StartAttachment has
    // added one.
    nlohmann::json& entry = upload_->attachments.back();
    const std::uint64_t kept = entry["size"].get<std::uint64_t>();
    // Neither difference can fall below zero, as no more than |room| is ever written. With 10
    // bytes of room and 25 arriving, 10 are kept and the entry is marked cut.
    const std::uint64_t room = std::min(kMaxStoredAttachmentBytes - kept, kMaxStoredAttachmentsTotal - attachment_bytes_);
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
    if (taken < size) entry["cut"] = true;
    // A full attachment does not fail the upload: its remaining data is read and dropped.
    if (taken == 0) return true;
    if (std::fwrite(data, 1, taken, attachments_) != taken) {
      return Fail(500, "cannot write the attachments file in the storage");
    }
    entry["size"] = kept + taken;
    attachment_bytes_ += taken;
    return true;
  }

  bool CountField(std::size_t size) {
    field_bytes_ += size;
    return field_bytes_ <= kMaxFieldBytes ||
           Fail(413, "form field names and values larger than " + MibText(kMaxFieldBytes));
  }

  bool Fail(int status, std::string text) {
    // Keeps the first failure only. The result is always false, so a callback can return it and
    // end the reading.
    if (failure_status_ == 0) {
      failure_status_ = status;
      failure_ = std::move(text);
    }
    return false;
  }

  ReportStore* store_;
  ReceivedUpload* upload_;
  const std::uint64_t max_upload_bytes_;
  MultipartReader form_;
  Kind kind_ = Kind::kIgnored;
  std::string* field_ = nullptr;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t field_bytes_ = 0;
  std::FILE* dump_ = nullptr;
  std::FILE* attachments_ = nullptr;
  // Bytes written to the attachments file so far, which is also the offset of the next attachment.
  std::uint64_t attachment_bytes_ = 0;
  bool has_dump_ = false;
  int failure_status_ = 0;
  std::string failure_;
};

// |crash| holds either a summary with a reason or, without one, perhaps an error text. This has to
// be called before the summary is moved into the record.
std::string Describe(const ReceivedUpload& upload, const nlohmann::json& crash) {
  std::string line = "report " + upload.id + " from " + upload.remote_address + ": " +
                     std::to_string(upload.dump_size) + " bytes, " +
                     std::to_string(upload.annotations.size()) + " annotations";
  for (const char* key : {"prod", "ver"}) {
    if (const auto it = upload.annotations.find(key); it != upload.annotations.end()) {
      line += ", " + std::string(key) + "=" + it->second;
    }
  }
  if (crash.contains("reason")) {
    line += ", " + crash["reason"].get<std::string>();
    if (crash.contains("module")) line += " in " + crash["module"].get<std::string>();
  } else {
    line += ", no crash summary (" + crash.value("error", std::string()) + ")";
  }
  return line;
}

// Receives one upload into |store|; the answer goes to |response|, the line
// about it to |log|.
void ReceiveUpload(ReportStore* store, CrashTriage* triage, std::uint64_t max_upload_bytes,
                   const std::function<void(const std::string&)>& log,
                   const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader& reader) {
  ReceivedUpload upload;
  upload.id = NewReportId();
  upload.received_time = UtcTimestampNow();
  upload.remote_address = request.remote_addr;
  upload.path = request.path;
  upload.content_encoding = request.get_header_value("Content-Encoding");
  upload.user_agent = request.get_header_value("User-Agent");
  // The access token is a secret: it opens the collector, not the report.
  for (const auto& [name, value] : request.params) {
    if (name != "token") upload.query[name] = value;
  }
  // Declared before the receiver and so destroyed after it: the receiver closes its files first,
  // then the pending report removes them.
  PendingReport pending(store, upload.id);
  // Answers and logs only; the files go when |pending| leaves scope.
  const auto refuse = [&](int status, const std::string& text) {
    Refuse(response, status, text);
    log("refused upload from " + upload.remote_address + " to " + upload.path + ": " +
        std::to_string(status) + " " + text);
  };

  // Where the setup of each request moved a multipart Content-Type (see
  // CollectorServer): the form is read here, within its limits.
  std::string boundary = MultipartBoundary(request.get_header_value(kFormContentTypeHeader));
  if (boundary.empty()) return refuse(400, "the upload is not multipart/form-data");
  UploadReceiver receiver(store, &upload, std::move(boundary), max_upload_bytes);
  const bool read =
      reader([&](const char* data, std::size_t size) { return receiver.OnBody(data, size); });
  // Closed before any verdict, so the summary below reads a dump with all its bytes written. If
  // closing the dump fails, the attachments file is left to the receiver's destructor.
  const bool closed = receiver.CloseDump() && receiver.CloseAttachments();
  // The receiver's own reason comes first: a read that it stopped also counts as failed, and would
  // otherwise end as a vague 400.
  if (receiver.failure_status() != 0) return refuse(receiver.failure_status(), receiver.failure());
  if (!read || !receiver.complete()) {
    // The library's own refusals: 413 (too large), 415 (unknown encoding).
    if (response.status == 413) return refuse(413, "upload larger than " + MibText(max_upload_bytes));
    if (response.status == 415) return refuse(415, "unsupported Content-Encoding " + upload.content_encoding);
    return refuse(400, "the upload body could not be read: broken " +
                           std::string(upload.content_encoding.empty() ? "" : "compressed data or ") +
                           "multipart form");
  }
  if (!closed) return refuse(500, "cannot write the dump file in the storage");
  if (!receiver.has_dump()) return refuse(400, std::string("no ") + kDumpPartName + " part in the upload");
  nlohmann::json crash = SummariseDumpFile(store->OpenPartialDump(upload.id).get());
  // Made while |crash| still holds its values; building the record moves them away.
  const std::string line = Describe(upload, crash);
  std::string why;
  const nlohmann::json record = BuildReportRecord(upload, std::move(crash));
  if (!store->Commit(upload.id, record, &why)) return refuse(500, why);
  pending.Committed();
  response.status = 200;
  response.set_content(upload.id, "text/plain; charset=utf-8");
  log(line);
  // Told only after the commit, so that the triage finds the report in the store.
  triage->Added(record);
}

}  // namespace

void Refuse(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  // Part of the body may still be unread, and on a kept connection it would be taken for the next
  // request.
  response.set_header("Connection", "close");
  response.set_content(text + "\n", "text/plain; charset=utf-8");
  CloseConnectionAfterResponse();
}

// Rounds down: 1.5 MiB is shown as 1 MiB.
std::string MibText(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }


void HandleSymbolUpload(const RouteContext& context, const httplib::Request& request, httplib::Response& response,
                        const httplib::ContentReader& reader) {
  ReceiveSymbolUpload(context.symbols, context.max_symbol_bytes, request, response, reader, context.log);
  malloc_trim(0);
}

void HandleUpload(const RouteContext& context, const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& reader) {
  try {
    ReceiveUpload(context.store, context.triage, context.max_upload_bytes, context.log, request, response, reader);
  } catch (const std::exception& e) {
    // Drops headers set before the failure. Unwinding has by now discarded an upload that was not
    // committed, and the exception's text goes to the log only.
    response.headers.clear();
    Refuse(response, 500, "internal error");
    context.log("upload from " + request.remote_addr + " to " + request.path + " failed: " + e.what());
  }
  // What the upload allocated goes back to the system.
  malloc_trim(0);
}

void HandleGroupList(const RouteContext& context, const httplib::Request& request, httplib::Response& response,
                     bool json) {
  ReportIndex& index = context.triage->index();
  GroupListView view;
  std::string wrong;
  const std::optional<GroupFilter> filter = ParseGroupFilter(request.params, &wrong);
  if (!filter) return SendError(response, 400, "Bad filter", wrong, json);
  view.filter = *filter;
  // The wanted page may be out of range; view.page is therefore taken from the answer, not from
  // the request.
  GroupPage page = index.FilteredGroups(view.filter, RequestedPage(request), kGroupsPerPage);
  view.group_count = page.group_count;
  view.report_count = page.report_count;
  view.pages = page.pages;
  view.page = page.page;
  view.groups = std::move(page.groups);
  // The date part of a UTC time: 2020-01-02T03:04:05.000Z gives 2020-01-02.
  view.last_day = UtcTimestampNow().substr(0, 10);
  std::vector<std::string> ids;
  for (const auto& group : view.groups) ids.push_back(group.group_id);
  view.daily = index.DailyCounts(ids, view.filter, view.last_day, kTrendDays);
  const ProductVersions all_versions = index.VersionsWithReports(view.filter);
  for (const auto& id : ids) view.marks[id] = MarksOf(index.VersionsWithReports(view.filter, id), all_versions);
  view.retention = context.triage->options().retention.Describe();
  if (context.triage->options().stackwalk.empty()) {
    view.walk_note = "Stacks are not walked: no minidump_stackwalk (run scripts/setup, or start "
                     "the collector with --stackwalk PATH). Crashes show module and offset.";
  }
  if (json) return SendJson(response, GroupListJson(view));
  SendHtml(response, RenderGroupList(view));
}

void HandleGroup(const RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  ReportIndex& index = context.triage->index();
  GroupView view;
  auto group = index.Group(request.matches[1].str());
  if (!group) {
    return SendError(response, 404, "No such group",
                     "No group " + request.matches[1].str() + " is held: its reports may have been removed.",
                     request.matches[2].matched);
  }
  view.group = std::move(*group);
  // Pages are counted from the reports still kept, not from all ever received. The clamp below
  // needs a count of at least 1.
  view.pages = PageCount(view.group.kept, kReportsPerPage);
  view.page = std::clamp<long>(RequestedPage(request), 1, view.pages);
  // The last argument is how many reports to skip: were there 50 on a page, page 3 would skip 100.
  view.reports = index.GroupReports(view.group.group_id, kReportsPerPage,
                                    static_cast<int>((view.page - 1) * kReportsPerPage));
  if (request.matches[2].matched) return SendJson(response, GroupViewJson(view));
  SendHtml(response, RenderGroup(view));
}

void HandleReport(const RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  const std::string id = request.matches[1].str();
  ReportView view;
  auto record = context.store->Load(id);
  if (!record) {
    return SendError(response, 404, "No such report",
                     "No report " + id + " is held: it was never received, or has been removed.",
                     request.matches[2].matched);
  }
  view.record = std::move(*record);
  const auto entry = context.triage->index().Report(id);
  // A report the index does not hold is still shown, with an entry made from its record alone.
  view.entry = entry ? *entry : IndexEntryOf(view.record, nlohmann::json());
  platform::ScopedFile stacks = context.store->OpenStacks(id);
  view.symbols_held = [symbols = context.symbols](const std::string& debug_file, const std::string& debug_id) {
    return symbols != nullptr && symbols->HasSymbols(debug_file, debug_id);
  };
  if (request.matches[2].matched) {
    return AnswerReportJson(response, view.entry, view.record, std::move(stacks), view.symbols_held);
  }
  // Declared outside the if because view.stacks points into it until the page is rendered.
  std::optional<FileReadStream> stream;
  if (stacks.valid()) view.stacks = &stream.emplace(stacks.get());
  const platform::ScopedFile attachments = context.store->OpenAttachments(id);
  // Borrowed from |attachments|, which closes it at the end of the function, after the rendering.
  view.attachments_file = attachments.valid() ? attachments.get() : -1;
  SendHtml(response, RenderReport(view));
}

void HandleReportRecord(const RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  const auto record = context.store->Load(request.matches[1].str());
  if (!record) return Refuse(response, 404, "no such report");
  SendJson(response, *record);
}

void HandleReportDump(const RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  const std::string id = request.matches[1].str();
  std::uint64_t size = 0;
  // Shared because the provider below runs after this function has returned, and the file has to
  // stay open until the last copy of the lambda is gone.
  auto file = std::make_shared<platform::ScopedFile>(context.store->OpenDump(id, &size));
  // A dump whose record cannot be loaded counts as no report.
  if (!file->valid() || !context.store->Load(id)) return Refuse(response, 404, "no such report");
  response.set_header("Content-Disposition", "attachment; filename=\"" + id + ".dmp\"");
  response.set_content_provider(
      size, "application/octet-stream", [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // At most 64 KiB go out per call, and the library calls again with the next offset: a dump
        // of 150000 bytes is sent as 65536, 65536 and 18928.
        char buffer[65536];
        const ssize_t got = pread(file->get(), buffer, std::min(length, sizeof buffer), static_cast<off_t>(offset));
        // A read error or an early end of the file gives false, which breaks off the transfer, as
        // the length was already announced.
        return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
      });
}

}  // namespace zq::collector
