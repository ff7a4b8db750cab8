/*
 * Sends one upload through WinHTTP, blocking until the answer is read. HttpPost splits the URL,
 * opens session, connection and request in that order, and sends headers and body in one call. It
 * checks the status before it reads the answer's body under the size limit. The scoped handles
 * close in reverse order on each return.
 */
#include "quarlin/http_post.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>

namespace quarlin::internal {
namespace {

// unique_ptr skips its deleter for a null handle, so a failed open closes nothing.
struct InternetHandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using ScopedInternetHandle = std::unique_ptr<void, InternetHandleCloser>;

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  // This call only measures. The explicit length leaves the terminator out of the count, and a
  // failed conversion gives an empty string.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  }
  return wide;
}

}  // namespace

bool HttpPost(const std::string& url, const std::string& content_type, const std::string& body) {
  // WinHTTP takes the size as a DWORD, so the cast below would cut a larger one short.
  if (body.size() > MAXDWORD) return false;
  const std::wstring wide_url = Widen(url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer makes WinHttpCrackUrl point into wide_url instead of
  // copying. The pieces are not null-terminated, hence the copies by length below.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return false;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra part holds the query, which belongs to the request target.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  const ScopedInternetHandle session(WinHttpOpen(L"quarlin/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return false;
  WinHttpSetTimeouts(session.get(), 60000, 60000, 60000, 60000);
  const ScopedInternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return false;
  const ScopedInternetHandle request(WinHttpOpenRequest(
      connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return false;
  // WinHTTP fails the receive step on a head past this.
  DWORD head_limit = static_cast<DWORD>(kMaxResponseHeadBytes);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &head_limit,
                        sizeof head_limit)) {
    return false;
  }
  const std::wstring headers = L"Content-Type: " + Widen(content_type);
  // A fixed-length body, sent whole with the request.
  const DWORD size = static_cast<DWORD>(body.size());
  // A header length of -1 lets WinHTTP measure the null-terminated text.
  if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(-1),
                          const_cast<char*>(body.data()), size, size, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return false;
  }
  DWORD status = 0;
  DWORD status_size = sizeof status;
  // The number flag gives the status as a DWORD instead of text.
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  if (status < 200 || status >= 300) return false;
  // The body up to its end, or until it passes its limit; dropped.
  char buffer[4096];
  // A read of zero bytes marks the end: 65536 bytes in all still pass, 65537 fail.
  for (std::size_t received = 0;;) {
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) return false;
    if (read == 0) return true;
    received += read;
    if (received > kMaxResponseBodyBytes) return false;
  }
}

}  // namespace quarlin::internal
