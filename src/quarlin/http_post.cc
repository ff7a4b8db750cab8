/*
 * Builds the URL and the body of an upload as plain strings, without any input or output.
 */
#include "quarlin/http_post.h"

namespace quarlin::internal {

std::string UploadUrl(std::string_view host) {
  std::string url(host);
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  if (url.ends_with('/')) url.pop_back();
  return url + "/quarlin/upload";
}

std::string MultipartBody(std::string_view boundary, std::string_view record,
                          std::string_view file_name, std::string_view content) {
  std::string name(file_name);
  for (char& c : name) {
    // A quote would end the quoted file name and a line break its header line.
    if (c == '"' || c == '\r' || c == '\n') c = '_';
  }
  std::string body;
  // 512 allows for delimiters and part heads; longer ones only make the string grow.
  body.reserve(record.size() + content.size() + 512);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"record\"\r\n");
  body.append("Content-Type: application/json\r\n\r\n").append(record).append("\r\n");
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"").append(name).append("\"\r\n");
  body.append("Content-Type: application/octet-stream\r\n\r\n").append(content).append("\r\n");
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

}  // namespace quarlin::internal
