/*
 * Copies the collected settings into one platform request, runs it and logs each error the
 * platform reports.
 */
#include "upload/http_upload_transport.h"

#include <vector>

#include "log/logging.h"
#include "platform/http_request.h"

namespace zq {

std::unique_ptr<HttpUploadTransport> HttpUploadTransport::Create() {
  return std::make_unique<HttpUploadTransport>();
}

bool HttpUploadTransport::ExecuteSynchronously(std::string* response_body) {
  platform::HttpRequest request;
  request.method = method_;
  request.url = url_;
  request.headers = headers_;
  // Only lent: the transport keeps the stream, which has to outlive the call. It is null when no
  // body was set.
  request.body = body_.get();
  request.timeout_seconds = timeout_seconds_;
  request.total_timeout_seconds = total_timeout_seconds_;
  std::vector<std::string> errors;
  const bool sent = platform::ExecuteHttpRequest(request, response_body, &errors);
  for (const std::string& error : errors) ZQ_LOG(ERROR) << error;
  return sent;
}

}  // namespace zq
