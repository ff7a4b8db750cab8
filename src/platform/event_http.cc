#include "platform/event_http.h"

#include <new>

namespace zq::platform {

void EventResponseAssembler::OnHeaderLine(std::string_view line) {
  if (line == "\r\n" || line == "\n") {
    head_complete_ = true;
  } else if (line.size() >= 12 && line.substr(0, 5) == "HTTP/") {
    head_complete_ = false;
  }
}

bool EventResponseAssembler::OnBodyPiece(std::string_view piece) {
  try {
    response_.append(piece.substr(0, piece.find('\0')));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace zq::platform
