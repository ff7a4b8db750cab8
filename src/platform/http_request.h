// One synchronous HTTP request with a streamed body (Linux: libcurl;
// Windows: WinHTTP), and the wire details both sides share.
#ifndef ZQ_PLATFORM_HTTP_REQUEST_H_
#define ZQ_PLATFORM_HTTP_REQUEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_stream.h"

namespace zq::platform {

// What to send. Without a "Content-Length" header the body goes out with
// chunked transfer encoding; with one, it is sent with that fixed length.
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::map<std::string, std::string> headers;  // sent in this order
  BodyStream* body = nullptr;                  // read once, up to its end
  double timeout_seconds = 15;                 // each network phase
  // The whole request, from the connection to the answer's last byte; 0:
  // no bound beyond the phases'. A peer that trickles its answer or reads
  // the body slowly holds the request no longer.
  double total_timeout_seconds = 0;
};

// The message of a request that reached its total time.
std::string HttpRequestTotalTimeoutMessage(double seconds);

// Compressed bytes per chunk of a chunked body.
inline constexpr std::size_t kHttpChunkSize = 32768;

// The most of a body of unknown length that the Windows client reads ahead
// to send it with its length: a shorter body goes out with Content-Length,
// a longer one chunked. Some HTTP stacks (Wine's WinHTTP) and servers cannot
// take a chunked request body; a crash upload is far shorter than this.
inline constexpr std::size_t kMaxBufferedBodyBytes = 8u << 20;

// The most of an answer that the reporter's HTTP clients read: of its body
// (a report id, a short verdict) and of its head (status lines and header
// lines of all its heads, line ends included). An answer past either limit
// fails its request with one message, "HTTP response body over 65536 bytes"
// or "HTTP response head over 65536 bytes": taking the beginning of an
// overlong body for the answer could mark a dump uploaded on garbage.
inline constexpr std::size_t kMaxHttpResponseBodyBytes = 65536;
inline constexpr std::size_t kMaxHttpResponseHeadBytes = 65536;

// The message of an answer past its limit: |part| is "body" or "head".
std::string HttpResponseOverLimitMessage(std::string_view part, std::size_t limit);

// Sends |request| and reads the answer. True when the whole request went
// out, the status was 200 to 203 and the answer's body, of at most
// kMaxHttpResponseBodyBytes, was read completely into |response_body| (left
// as it was on failure). Each failure adds one line to |errors|.
bool ExecuteHttpRequest(const HttpRequest& request, std::string* response_body,
                        std::vector<std::string>* errors);

// The user agent: "Crashpad/0.8.0 WinHTTP", then "/a.b.c.d" with the HTTP
// library's version when known, then " Windows_NT/a.b.c.d (x64)" (with
// "; WoW64" under 32-bit emulation) when the system's version is known.
using FileVersion = std::array<std::uint32_t, 4>;
std::string FormatUserAgent(const std::optional<FileVersion>& http_library,
                            const std::optional<FileVersion>& system, bool wow64);

// The user agent of this platform (FormatUserAgent with its versions).
std::string HttpUserAgent();

// Up to four dot-separated leading numbers of |text| ("6.1.0-13-amd64" gives
// 6.1.0.0); nullopt when it does not start with a digit.
std::optional<FileVersion> ParseVersionNumbers(std::string_view text);

// The frame of one chunk of |size| bytes: the size in lower-case hex without
// leading zeros, CRLF (the bytes follow, then CRLF). Size 0 ends the body.
std::string ChunkHeader(std::size_t size);

// |url| without its fragment ("#" and everything after it).
std::string_view UrlWithoutFragment(std::string_view url);

// The status of a response head's first line: "HTTP/", a version (one
// digit, or digit "." digit), one space and three digits, then the end of
// the line or a space and the reason. nullopt for anything else, which
// WinHTTP refuses as an invalid server response; libcurl would take some
// such lines ("HTTP/.1 12.1 20p") for an HTTP/1.0 answer with status 200.
std::optional<int> ParseHttpStatusLine(std::string_view line);

// True for the statuses that count as success: 200 to 203.
constexpr bool IsAcceptedHttpStatus(long status) { return status >= 200 && status <= 203; }

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_HTTP_REQUEST_H_
