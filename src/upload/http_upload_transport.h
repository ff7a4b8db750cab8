// One synchronous HTTP request of an upload, with its failures written as
// ERROR statements.
#ifndef ZQ_UPLOAD_HTTP_UPLOAD_TRANSPORT_H_
#define ZQ_UPLOAD_HTTP_UPLOAD_TRANSPORT_H_

#include <map>
#include <memory>
#include <string>

#include "base/body_stream.h"

namespace zq {

class HttpUploadTransport final {
 public:
  // A transport for one request; null when the platform offers none.
  static std::unique_ptr<HttpUploadTransport> Create();

  void SetMethod(const std::string& method) { method_ = method; }
  void SetUrl(const std::string& url) { url_ = url; }
  // Replaces a header of the same name.
  void SetHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
  void SetBodyStream(std::unique_ptr<BodyStream> body) { body_ = std::move(body); }
  // Each network phase.
  void SetTimeout(double seconds) { timeout_seconds_ = seconds; }
  // The whole request; 0: no bound beyond the phases'.
  void SetTotalTimeout(double seconds) { total_timeout_seconds_ = seconds; }

  // Sends the request. True when it went out completely, the status was 200
  // to 203 and the answer's body was read completely into |response_body|.
  bool ExecuteSynchronously(std::string* response_body);

 private:
  std::string method_ = "POST";
  std::string url_;
  std::map<std::string, std::string> headers_;
  std::unique_ptr<BodyStream> body_;
  double timeout_seconds_ = 15;
  double total_timeout_seconds_ = 0;
};

}  // namespace zq

#endif  // ZQ_UPLOAD_HTTP_UPLOAD_TRANSPORT_H_
