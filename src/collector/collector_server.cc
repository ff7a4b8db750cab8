#include "collector/collector_server.h"

#include <cstdio>
#include <fstream>

#include <httplib.h>

#include "collector/report_page.h"
#include "collector/report_record.h"

namespace zq::collector {
namespace {

void Refuse(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_header("Connection", "close");
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Receives one multipart upload: form fields into |upload|, the dump part
// into the partial dump file.
class UploadReceiver final {
 public:
  UploadReceiver(ReportStore* store, ReceivedUpload* upload) : store_(store), upload_(upload) {}
  ~UploadReceiver() { CloseDump(); }

  bool OnPart(const httplib::MultipartFormData& part) {
    if (part.name == kDumpPartName) {
      if (has_dump_) {  // only the first dump part counts
        kind_ = Kind::kIgnored;
        return true;
      }
      // "x": the file must be new; the name is ours, never the client's.
      dump_ = std::fopen(store_->PartialDumpPath(upload_->id).c_str(), "wbx");
      if (dump_ == nullptr) return Fail(500, "cannot create the dump file in the storage");
      has_dump_ = true;
      upload_->dump_file_name = part.filename;
      kind_ = Kind::kDump;
    } else if (!part.filename.empty()) {
      kind_ = Kind::kIgnored;  // other attachments are not kept
    } else {
      kind_ = Kind::kField;
      field_ = part.name;
      upload_->annotations[field_].clear();
    }
    return true;
  }

  bool OnData(const char* data, std::size_t size) {
    if (kind_ == Kind::kField) {
      field_bytes_ += size;
      if (field_bytes_ > kMaxFieldBytes) return Fail(413, "form fields larger than 1 MiB");
      upload_->annotations[field_].append(data, size);
    } else if (kind_ == Kind::kDump) {
      if (upload_->dump_size + size > kMaxDumpBytes) return Fail(413, "dump larger than 1 GiB");
      if (std::fwrite(data, 1, size, dump_) != size) {
        return Fail(500, "cannot write the dump file in the storage");
      }
      upload_->dump_size += size;
    }
    return true;
  }

  // Closes the dump file; false when its last writes failed.
  bool CloseDump() {
    if (dump_ == nullptr) return true;
    const bool closed = std::fclose(dump_) == 0;
    dump_ = nullptr;
    return closed;
  }

  bool has_dump() const { return has_dump_; }
  int failure_status() const { return failure_status_; }
  const std::string& failure() const { return failure_; }

 private:
  enum class Kind { kNone, kField, kDump, kIgnored };

  bool Fail(int status, std::string text) {
    failure_status_ = status;
    failure_ = std::move(text);
    return false;
  }

  ReportStore* store_;
  ReceivedUpload* upload_;
  Kind kind_ = Kind::kNone;
  std::string field_;
  std::uint64_t field_bytes_ = 0;
  std::FILE* dump_ = nullptr;
  bool has_dump_ = false;
  int failure_status_ = 0;
  std::string failure_;
};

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
  // One line whatever the client sent.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

CollectorServer::CollectorServer(ReportStore* store, std::function<void(const std::string&)> log)
    : server_(std::make_unique<httplib::Server>()), store_(store), log_(std::move(log)) {
  // SO_REUSEADDR: the library's default is SO_REUSEPORT alone, with which a
  // second collector on the same port would start and share its connections.
  server_->set_socket_options([](socket_t socket) {
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server_->set_payload_max_length(kMaxBodyBytes);
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);

  server_->Post("/.*", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
    ReceivedUpload upload;
    upload.id = NewReportId();
    upload.received_time = UtcTimestampNow();
    upload.remote_address = request.remote_addr;
    upload.path = request.path;
    upload.content_encoding = request.get_header_value("Content-Encoding");
    upload.user_agent = request.get_header_value("User-Agent");
    for (const auto& [name, value] : request.params) upload.query[name] = value;
    const auto refuse = [&](int status, const std::string& text) {
      store_->Discard(upload.id);
      Refuse(response, status, text);
      log_("refused upload from " + upload.remote_address + " to " + upload.path + ": " +
           std::to_string(status) + " " + text);
    };

    if (!request.is_multipart_form_data()) {
      reader([](const char*, std::size_t) { return true; });
      return refuse(400, "the upload is not multipart/form-data");
    }
    UploadReceiver receiver(store_, &upload);
    const bool read = reader(
        [&](const httplib::MultipartFormData& part) { return receiver.OnPart(part); },
        [&](const char* data, std::size_t size) { return receiver.OnData(data, size); });
    const bool closed = receiver.CloseDump();
    if (receiver.failure_status() != 0) return refuse(receiver.failure_status(), receiver.failure());
    if (!read) {
      // The library's own refusals: 413 (too large), 415 (unknown encoding).
      if (response.status == 413 || response.status == 415) {
        return refuse(response.status, response.status == 413
                                           ? "request body too large"
                                           : "unsupported Content-Encoding " +
                                                 upload.content_encoding);
      }
      return refuse(400, "the upload body could not be read: broken " +
                             std::string(upload.content_encoding.empty() ? "" : "compressed data or ") +
                             "multipart form");
    }
    if (!closed) return refuse(500, "cannot write the dump file in the storage");
    if (!receiver.has_dump()) {
      return refuse(400, std::string("no ") + kDumpPartName + " part in the upload");
    }
    nlohmann::json crash = SummariseDumpFile(store_->PartialDumpPath(upload.id));
    const std::string line = Describe(upload, crash);
    std::string why;
    if (!store_->Commit(upload.id, BuildReportRecord(upload, std::move(crash)), &why)) {
      return refuse(500, why);
    }
    response.status = 200;
    response.set_content(upload.id, "text/plain; charset=utf-8");
    log_(line);
  });

  server_->Get("/", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(RenderReportList(store_->List(), store_->directory().string()),
                         "text/html; charset=utf-8");
  });

  server_->Get("/reports/([0-9a-f]{32})",
               [this](const httplib::Request& request, httplib::Response& response) {
                 const auto record = store_->Load(request.matches[1].str());
                 if (!record) return Refuse(response, 404, "no such report");
                 response.set_content(
                     record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     "application/json");
               });

  server_->Get("/reports/([0-9a-f]{32})/minidump",
               [this](const httplib::Request& request, httplib::Response& response) {
                 const std::string id = request.matches[1].str();
                 const auto path = store_->DumpPath(id);
                 std::error_code error;
                 const auto size = std::filesystem::file_size(path, error);
                 auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
                 if (error || !store_->Load(id) || !*file) {
                   return Refuse(response, 404, "no such report");
                 }
                 response.set_header("Content-Disposition",
                                     "attachment; filename=\"" + id + ".dmp\"");
                 response.set_content_provider(
                     size, "application/octet-stream",
                     [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                       char buffer[65536];
                       file->seekg(static_cast<std::streamoff>(offset));
                       const auto wanted = static_cast<std::streamsize>(
                           std::min<std::size_t>(length, sizeof buffer));
                       if (!file->read(buffer, wanted) && file->gcount() == 0) return false;
                       return sink.write(buffer, static_cast<std::size_t>(file->gcount()));
                     });
               });
}

CollectorServer::~CollectorServer() = default;

bool CollectorServer::Bind(const std::string& address, int port, int* bound_port,
                           std::string* why) {
  if (port == 0) {
    *bound_port = server_->bind_to_any_port(address);
  } else {
    *bound_port = server_->bind_to_port(address, port) ? port : -1;
  }
  if (*bound_port <= 0) {
    *why = "cannot listen on " + address + " port " + std::to_string(port) +
           " (address in use, not a local address, or not permitted)";
    return false;
  }
  return true;
}

bool CollectorServer::Serve() { return server_->listen_after_bind(); }

void CollectorServer::Stop() { server_->stop(); }

bool CollectorServer::IsRunning() const { return server_->is_running(); }

}  // namespace zq::collector
