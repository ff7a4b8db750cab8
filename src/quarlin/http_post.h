// The one HTTP request of an upload: its URL, its multipart/form-data body
// and the POST itself (Linux: libcurl; Windows: WinHTTP).
#ifndef QUARLIN_HTTP_POST_H_
#define QUARLIN_HTTP_POST_H_

#include <string>
#include <string_view>

namespace quarlin::internal {

// "<host>/quarlin/upload", with "http://" put before a host without a scheme
// and a trailing slash of the host dropped.
std::string UploadUrl(std::string_view host);

// A multipart/form-data body (RFC 7578) of two parts: "record" (JSON) and
// "file" (octet stream, named |file_name|, with quotes and line breaks
// replaced by "_").
std::string MultipartBody(std::string_view boundary, std::string_view record,
                          std::string_view file_name, std::string_view content);

// POSTs |body| to |url| with the Content-Type |content_type| and a 60-second
// time-out. True when the server answered with a 2xx status.
bool HttpPost(const std::string& url, const std::string& content_type, const std::string& body);

}  // namespace quarlin::internal

#endif  // QUARLIN_HTTP_POST_H_
