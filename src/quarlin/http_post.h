// The one HTTP request of an upload: its URL, its multipart/form-data body
// and the POST itself (Linux: libcurl; Windows: WinHTTP).
#ifndef QUARLIN_HTTP_POST_H_
#define QUARLIN_HTTP_POST_H_

#include <cstddef>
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

// The most of an answer that HttpPost reads: of its body, and of its head
// (all status and header lines, line ends included). The library needs only
// the status; an answer past either limit fails the POST rather than grow
// memory or count as accepted.
inline constexpr std::size_t kMaxResponseBodyBytes = 65536;
inline constexpr std::size_t kMaxResponseHeadBytes = 65536;

// POSTs |body| to |url| with the Content-Type |content_type| and a 60-second
// time-out. True when the server answered with a 2xx status and its body,
// read up to its end, kept within kMaxResponseBodyBytes and its head within
// kMaxResponseHeadBytes (Windows: WinHTTP keeps the head's limit).
bool HttpPost(const std::string& url, const std::string& content_type, const std::string& body);

}  // namespace quarlin::internal

#endif  // QUARLIN_HTTP_POST_H_
