/*
 * Takes an upload body piece by piece into a temporary file of the store and turns the outcome
 * into one response and one log line. ReceiveSymbolUpload opens the file and hands the pieces to
 * SymbolUploadReceiver, which counts them, picks the file part out of a form and remembers the
 * first failure. The file gets its final place in the last step, so a return before that leaves
 * the stored files as they were.
 */
#include "collector/symbol_upload.h"

#include <memory>
#include <optional>
#include <string_view>

#include "collector/collector_routes.h"
#include "collector/guarded_http_server.h"
#include "collector/multipart_reader.h"

namespace zq::collector {
namespace {

using Failure = IncomingSymbolFile::Failure;

// kNone shares 500 with kStorage: a status is asked for after something failed, and here no fault
// of the client explains it.
int StatusOf(Failure failure) {
  switch (failure) {
    case Failure::kTooLarge:
      return 413;
    case Failure::kNotSymbols:
      return 400;
    case Failure::kNone:
    case Failure::kStorage:
      break;
  }
  return 500;
}

// Takes the body of one upload as it arrives into |file|: all of it, or the
// first file part of the form when |boundary| is not empty. Every body byte
// counts toward |max_bytes|.
class SymbolUploadReceiver final {
 public:
  SymbolUploadReceiver(IncomingSymbolFile* file, std::uint64_t max_bytes, const std::string& boundary)
      : file_(file), max_bytes_(max_bytes) {
    // Without a boundary form_ stays empty and the body itself is the file. The callbacks below
    // hold this, so the receiver must stay where it was built.
    if (boundary.empty()) return;
    form_.emplace(
        boundary, kMaxSymbolFormHeaderBytes,
        [this](const MultipartReader::Part& part) {
          // For a comment without a filename, then a.sym and b.sym, in_file_ becomes false, true,
          // false. Later parts are still read, as the form must reach its end.
          in_file_ = !has_file_ && !part.filename.empty();
          has_file_ = has_file_ || in_file_;
          return true;
        },
        [this](const char* data, std::size_t size) { return !in_file_ || Append(data, size); });
  }

  bool OnBody(const char* data, std::size_t size) {
    // Part headers and skipped parts count as well; exactly max_bytes_ still passes.
    body_bytes_ += size;
    if (body_bytes_ > max_bytes_) return Fail(413, "upload larger than " + MibText(max_bytes_));
    if (size > 0) NoteRequestBodyContent();
    if (!form_) return Append(data, size);
    if (form_->Feed(std::string_view(data, size))) return true;
    if (form_->status() == MultipartReader::Status::kHeaderTooLarge) {
      return Fail(413, "a form part's header is larger than " +
                           std::to_string(kMaxSymbolFormHeaderBytes >> 10) + " KiB");
    }
    // A failed Append has noted its reason by now. A malformed form leaves failure_status_ at 0,
    // and the caller reports it as broken.
    return false;
  }

  bool is_form() const { return form_.has_value(); }
  bool complete() const { return !form_ || form_->status() == MultipartReader::Status::kComplete; }
  bool has_file() const { return !form_ || has_file_; }
  int failure_status() const { return failure_status_; }
  const std::string& failure() const { return failure_; }

 private:
  bool Append(const char* data, std::size_t size) {
    return file_->Append(data, size) || Fail(StatusOf(file_->failure()), file_->why());
  }

  bool Fail(int status, std::string text) {
    // The first failure is the cause, so later ones do not replace it.
    if (failure_status_ == 0) {
      failure_status_ = status;
      failure_ = std::move(text);
    }
    return false;
  }

  IncomingSymbolFile* file_;
  const std::uint64_t max_bytes_;
  std::optional<MultipartReader> form_;
  bool in_file_ = false;
  bool has_file_ = false;
  std::uint64_t body_bytes_ = 0;
  int failure_status_ = 0;
  std::string failure_;
};

}  // namespace

void ReceiveSymbolUpload(SymbolStore* store, std::uint64_t max_bytes, const httplib::Request& request,
                         httplib::Response& response, const httplib::ContentReader& reader,
                         const std::function<void(const std::string&)>& log) {
  const std::string encoding = request.get_header_value("Content-Encoding");
  // A refusal may leave part of the body unread, which would be taken for the next request on this
  // connection, so the connection is closed.
  const auto refuse = [&](int status, const std::string& text) {
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content(text + "\n", "text/plain; charset=utf-8");
    CloseConnectionAfterResponse();
    log("refused symbols from " + request.remote_addr + ": " + std::to_string(status) + " " + text);
  };
  // Refuses a declared excess before a temporary file is made. A chunked body has no length here
  // and a compressed one states its packed size, so OnBody counts again.
  if (request.get_header_value<std::uint64_t>("Content-Length") > max_bytes) {
    return refuse(413, "upload larger than " + MibText(max_bytes));
  }
  std::string why;
  const std::unique_ptr<IncomingSymbolFile> file = store->Begin(&why);
  if (!file) return refuse(500, why);
  SymbolUploadReceiver receiver(file.get(), max_bytes,
                                MultipartBoundary(request.get_header_value(kFormContentTypeHeader)));
  const bool read =
      reader([&](const char* data, std::size_t size) { return receiver.OnBody(data, size); });
  // Comes first because a refusal in the receiver also makes the read fail, and its reason is the
  // more exact one.
  if (receiver.failure_status() != 0) return refuse(receiver.failure_status(), receiver.failure());
  if (!read || !receiver.complete()) {
    // The library's own refusals: 413 (too large), 415 (unknown encoding).
    if (response.status == 413) return refuse(413, "upload larger than " + MibText(max_bytes));
    if (response.status == 415) return refuse(415, "unsupported Content-Encoding " + encoding);
    return refuse(400, "the upload body could not be read: broken " +
                           std::string(encoding.empty() ? "" : "compressed data or ") +
                           (receiver.is_form() ? "multipart form" : "body"));
  }
  // Decided once the form is complete, as the file part may be its last.
  if (!receiver.has_file()) return refuse(400, "no file part (a part with a filename) in the form");
  SymbolModule module;
  if (!file->Finish(&module, &why)) return refuse(StatusOf(file->failure()), why);
  const std::string path = SymbolRelativePath(module);
  response.status = 200;
  response.set_content("stored " + path + "\n", "text/plain; charset=utf-8");
  log("stored symbols " + path + " (" + module.os + " " + module.arch + ", " +
      std::to_string(file->size()) + " bytes) from " + request.remote_addr);
}

}  // namespace zq::collector
