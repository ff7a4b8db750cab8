/*
 * Posts a JSON body over HTTPS with WinHTTP and gathers the reply, blocking until it ends. Handles
 * open in turn for session, connection and request; then the request is sent, the response awaited
 * and its body fed piece by piece to an EventResponseAssembler. A step that fails ends the call
 * with an error text and no response. A finished body sets completed; the HTTP status is not
 * consulted here.
 */
#include "platform/event_http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/http_request.h"

namespace zq::platform {
namespace {

// WinHTTP returns null on failure, which unique_ptr never passes to its deleter.
struct InternetHandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
// Declared in the order session, connection, request: destroyed in reverse.
using ScopedInternetHandle = std::unique_ptr<void, InternetHandleCloser>;

// Must directly follow the failed call, since another API call could change GetLastError. The
// result is built before the caller's handles close. The format must take one int.
EventHttpResult Failure(const char* format) {
  char message[128];
  std::snprintf(message, sizeof message, format, static_cast<int>(GetLastError()));
  EventHttpResult result;
  result.error = message;
  return result;
}

EventHttpResult OutOfMemory() {
  EventHttpResult result;
  result.error = "Out of memory";
  return result;
}

// The assembler refused a piece: past the body's limit, or out of memory.
EventHttpResult Refused(const EventResponseAssembler& assembler) {
  EventHttpResult result;
  result.error = assembler.error();
  return result;
}

}  // namespace

EventHttpResult PostEventHttps(const std::u16string& host, const std::string& body) {
  const ScopedInternetHandle session(WinHttpOpen(L"WinHTTP/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return Failure("WinHttpOpen error: %d ");
  // Set on the session before the request exists, so its handshake offers TLS 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    return Failure("WinHttpSetOption for session error: %d ");
  }
  // wchar_t is 16 bits on Windows, so UTF-16 units copy one to one.
  const std::wstring wide_host(host.begin(), host.end());
  const ScopedInternetHandle connection(
      WinHttpConnect(session.get(), wide_host.c_str(), INTERNET_DEFAULT_PORT, 0));
  if (!connection) return Failure("WinHttpConnect error: %d ");
  const ScopedInternetHandle request(WinHttpOpenRequest(
      connection.get(), L"POST", L"/v1/json", nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return Failure("WinHttpOpenRequest error: %d");
  if (!WinHttpAddRequestHeaders(request.get(), L"Content-Type:application/json",
                                static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD)) {
    return Failure("WinHttpAddRequestHeaders error: %d ");
  }
  // WinHTTP takes a 32-bit length; the cast below would cut a longer body. The error code is set
  // by hand for Failure to print.
  if (body.size() > MAXDWORD) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Failure("WinHttpSendRequest error: %d");
  }
  const DWORD size = static_cast<DWORD>(body.size());
  // Equal lengths mean that the whole body goes with this call and no WinHttpWriteData follows.
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          const_cast<char*>(body.data()), size, size, 0)) {
    return Failure("WinHttpSendRequest error: %d");
  }
  if (!WinHttpReceiveResponse(request.get(), nullptr)) {
    return Failure("WinHttpReceiveResponse error: %d ");
  }
  EventResponseAssembler assembler;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) {
      return Failure("WinHttpQueryDataAvailable error: %d ");
    }
    // Zero available marks the end of the body.
    if (available == 0) break;
    // No more at once than passes the body's limit by a byte.
    available = std::min<DWORD>(available, kMaxHttpResponseBodyBytes + 1);
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[available]);
    if (!buffer) {
      return OutOfMemory();
    }
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer.get(), available, &read)) {
      return Failure("WinHttpReadData error: %d");
    }
    // A read may return less than was available, so only those bytes are passed on.
    if (!assembler.OnBodyPiece(std::string_view(buffer.get(), read))) return Refused(assembler);
  }
  EventHttpResult result;
  result.completed = true;
  result.response = assembler.TakeResponse();
  return result;
}

}  // namespace zq::platform
