// The analytics service's HTTPS request: one POST of a JSON envelope to
// "/v1/json" on port 443 of a host, TLS 1.2 only, with the system's proxy
// setting and trust store (Windows: WinHTTP; Linux: libcurl).
#ifndef ZQ_PLATFORM_EVENT_HTTP_H_
#define ZQ_PLATFORM_EVENT_HTTP_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zq::platform {

// Outcome of one POST: the whole response body when the exchange completed
// (whatever its HTTP status), else the failing step's message.
struct EventHttpResult {
  bool completed = false;
  std::string response;  // each received piece up to its first NUL byte
  std::string error;     // e.g. "WinHttpSendRequest error: 12029"
};

// The response of one POST as it arrives: the body is every received piece
// up to its first NUL byte (the service's text never holds one), and the
// head is followed so that a failure names the step it stopped in. Both are
// bounded as the upload's answers are: at most kMaxHttpResponseHeadBytes of
// head lines (all heads together) and kMaxHttpResponseBodyBytes of body
// received, NUL bytes included; a response past either fails the POST, as
// the beginning of an overlong text could read as the service's verdict.
class EventResponseAssembler {
 public:
  // One line of a response head as received, with its line end. A status
  // line starts a head (again after "100 Continue"); a blank line ends it.
  // False when the heads pass their limit; error() then says so.
  bool OnHeaderLine(std::string_view line);
  // One piece of the body; false when it passes the body's limit or could
  // not be stored (out of memory), and the piece is then dropped; error()
  // says which.
  bool OnBodyPiece(std::string_view piece);

  // True once a response head has ended and no new one has started.
  bool head_complete() const { return head_complete_; }
  const std::string& response() const { return response_; }
  std::string TakeResponse() { return std::move(response_); }
  // Why the last refused line or piece was refused: "HTTP response head
  // over 65536 bytes", "HTTP response body over 65536 bytes" or "Out of
  // memory"; empty while nothing was refused.
  const std::string& error() const { return error_; }

 private:
  bool head_complete_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t body_bytes_ = 0;
  std::string response_;
  std::string error_;
};

// Sends |body| with "POST /v1/json HTTP/1.1" to |host| (UTF-16 code units;
// only ASCII names make sense) on port 443 over TLS 1.2, with the user agent
// "WinHTTP/1.0", the header line "Content-Type:application/json", no Accept
// header, and the platform's default time-outs. Every step that fails ends
// the request with its own message, formatted with the system's error code:
// "WinHttpOpen error: %d ", "WinHttpSetOption for session error: %d ",
// "WinHttpConnect error: %d ", "WinHttpOpenRequest error: %d",
// "WinHttpAddRequestHeaders error: %d ", "WinHttpSendRequest error: %d",
// "WinHttpReceiveResponse error: %d ", "WinHttpQueryDataAvailable error: %d ",
// "WinHttpReadData error: %d", "Out of memory" or, for a response past its
// limits, "HTTP response head over 65536 bytes" (Windows: WinHTTP's own
// limit of the head, 64 KiB unless set otherwise, fails the receive step
// instead) or "HTTP response body over 65536 bytes". On Linux the code is
// libcurl's result code and the step is the one whose work failed: setting
// up the handle (open), restricting TLS (set option), the URL (connect), the
// method and body (open request), the header list (headers), connecting,
// the TLS handshake with certificate verification and sending (send),
// waiting for the response head (receive), reading the body (query data).
// The certificate is always verified; one that does not verify fails the
// send step. Linux: the proxy comes from http_proxy, https_proxy and
// no_proxy; the trust store is the system's, or the file named by
// SSL_CERT_FILE when that is set.
EventHttpResult PostEventHttps(const std::u16string& host, const std::string& body);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_EVENT_HTTP_H_
