/*
 * Collects a response under byte limits for head and body; a false return leaves the reason in
 * error_.
 */
#include "platform/event_http.h"

#include <new>

#include "platform/http_request.h"

namespace zq::platform {

bool EventResponseAssembler::OnHeaderLine(std::string_view line) {
  head_bytes_ += line.size();
  if (head_bytes_ > kMaxHttpResponseHeadBytes) {
    error_ = HttpResponseOverLimitMessage("head", kMaxHttpResponseHeadBytes);
    return false;
  }
  if (line == "\r\n" || line == "\n") {
    head_complete_ = true;
  } else if (line.size() >= 12 && line.substr(0, 5) == "HTTP/") {
    // A new status line reopens the head, so an interim response does not count as the final one.
    head_complete_ = false;
  }
  return true;
}

bool EventResponseAssembler::OnBodyPiece(std::string_view piece) {
  // body_bytes_ never exceeds the limit, so the subtraction cannot wrap.
  if (piece.size() > kMaxHttpResponseBodyBytes - body_bytes_) {
    error_ = HttpResponseOverLimitMessage("body", kMaxHttpResponseBodyBytes);
    return false;
  }
  body_bytes_ += piece.size();
  try {
    response_.append(piece.substr(0, piece.find('\0')));
  } catch (const std::bad_alloc&) {
    error_ = "Out of memory";
    return false;
  }
  return true;
}

}  // namespace zq::platform
