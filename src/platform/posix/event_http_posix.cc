/*
 * Posts one JSON body over HTTPS with libcurl and returns either the assembled response or an
 * error text. PostEventHttps sets the transfer up in stages and stops at the first failure, naming
 * it after the WinHTTP call of that stage, so the text tells how far the request got. During the
 * transfer OnHeader and OnBody pass the incoming data to one EventResponseAssembler, which can end
 * it by refusing a piece. The curl handle and the header list are freed by their owners on every
 * return.
 */
#include "platform/event_http.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "lazy_curl/lazy_curl.h"

namespace zq::platform {
namespace {

// The response as it arrives; a line or piece the assembler refuses makes
// libcurl end the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl does not terminate the data with a NUL, so the length has to come from the two counts.
  const std::size_t length = size * count;
  return static_cast<EventResponseAssembler*>(user)->OnHeaderLine(std::string_view(data, length))
             ? length
             : 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  return static_cast<EventResponseAssembler*>(user)->OnBodyPiece(std::string_view(data, length))
             ? length
             : 0;
}

// Host names and bracketed IPv6 literals only: the name goes into a URL and
// must not bring a path, a port or credentials of its own.
bool IsPlainHost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // Three characters are the least that leave something between the brackets: "[]" is refused,
    // "[:]" passes. Only the characters are checked, not the address's form.
    if (host.size() < 3 || host.back() != ']') return false;
    for (std::size_t i = 1; i + 1 < host.size(); ++i) {
      const char c = host[i];
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  for (const char c : host) {
    // The cast matters: isalnum is undefined for the negative values a plain char can hold.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
      return false;
    }
  }
  return true;
}

EventHttpResult Failure(std::string message) {
  EventHttpResult result;
  result.error = std::move(message);
  return result;
}

// |format| takes |code| as its one argument; the text is cut at 127 characters.
EventHttpResult Failure(const char* format, int code) {
  char message[128];
  std::snprintf(message, sizeof message, format, code);
  return Failure(std::string(message));
}

}  // namespace

EventHttpResult PostEventHttps(const std::u16string& host, const std::string& body) {
  std::string load_error;
  const lazy_curl::CurlFunctions* functions = lazy_curl::LoadCurl(&load_error);
  if (functions == nullptr) return Failure("WinHttpOpen error: " + load_error);
  const lazy_curl::CurlFunctions& lib = *functions;
  const std::unique_ptr<CURL, lazy_curl::EasyHandleDeleter> curl(lib.easy_init());
  if (!curl) return Failure("WinHttpOpen error: %d ", CURLE_FAILED_INIT);
  CURL* handle = curl.get();
  CURLcode code = CURLE_OK;
  // The session: user agent, no signals, WinHTTP's default time-outs (60 s
  // to connect, 30 s without any data received), the proxy variables
  // (libcurl reads them itself) and the trust store.
  if ((code = lib.easy_setopt(handle, CURLOPT_USERAGENT, "WinHTTP/1.0")) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L)) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L)) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L)) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L)) != CURLE_OK) {
    return Failure("WinHttpOpen error: %d ", code);
  }
  const char* trust_file = std::getenv("SSL_CERT_FILE");
  // An empty SSL_CERT_FILE counts as unset. With a file named, the CA directory is switched off so
  // that the file alone decides which certificates are accepted.
  if (trust_file != nullptr && *trust_file != '\0' &&
      ((code = lib.easy_setopt(handle, CURLOPT_CAINFO, trust_file)) != CURLE_OK ||
       (code = lib.easy_setopt(handle, CURLOPT_CAPATH, nullptr)) != CURLE_OK)) {
    return Failure("WinHttpOpen error: %d ", code);
  }
  // Lower and upper bound are both TLS 1.2, so 1.3 is not negotiated either. The value 2 for
  // VERIFYHOST requires the certificate to match the host name.
  if ((code = lib.easy_setopt(handle, CURLOPT_SSLVERSION,
                               static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                   static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2))) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L)) != CURLE_OK) {
    return Failure("WinHttpSetOption for session error: %d ", code);
  }
  // The connection: port 443 of the host.
  std::string narrow_host;
  // A unit above 0xff becomes '?', which IsPlainHost refuses, so such a host fails here and is
  // never shortened into a different name.
  for (const char16_t unit : host) narrow_host.push_back(unit <= 0xff ? static_cast<char>(unit) : '?');
  if (!IsPlainHost(narrow_host)) return Failure("WinHttpConnect error: %d ", CURLE_URL_MALFORMAT);
  const std::string url = "https://" + narrow_host + ":443/v1/json";
  // libcurl copies the URL, but not the body given as CURLOPT_POSTFIELDS below: |body| must stay
  // unchanged until easy_perform returns.
  if ((code = lib.easy_setopt(handle, CURLOPT_URL, url.c_str())) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https")) != CURLE_OK) {
    return Failure("WinHttpConnect error: %d ", code);
  }
  // The request: POST over HTTP/1.1 with a fixed-length body.
  if ((code = lib.easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1)) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_POST, 1L)) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_POSTFIELDS, body.data())) != CURLE_OK ||
      (code = lib.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(body.size()))) != CURLE_OK) {
    return Failure("WinHttpOpenRequest error: %d", code);
  }
  // The content type; "Accept:" and "Expect:" remove libcurl's own headers.
  curl_slist* headers = lib.slist_append(nullptr, "Content-Type:application/json");
  if (headers != nullptr) headers = lib.slist_append(headers, "Accept:");
  if (headers != nullptr) headers = lib.slist_append(headers, "Expect:");
  // libcurl keeps only a pointer to the list, so its owner has to live until the transfer is over.
  const std::unique_ptr<curl_slist, lazy_curl::HeaderListDeleter> header_list(headers);
  if (!header_list) return Failure("WinHttpAddRequestHeaders error: %d ", CURLE_OUT_OF_MEMORY);
  if ((code = lib.easy_setopt(handle, CURLOPT_HTTPHEADER, headers)) != CURLE_OK) {
    return Failure("WinHttpAddRequestHeaders error: %d ", code);
  }
  // Both callbacks get this object's address, so it must outlive easy_perform.
  EventResponseAssembler assembler;
  lib.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
  lib.easy_setopt(handle, CURLOPT_HEADERDATA, &assembler);
  lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
  lib.easy_setopt(handle, CURLOPT_WRITEDATA, &assembler);
  code = lib.easy_perform(handle);
  if (code != CURLE_OK) {
    // The assembler's message goes first: libcurl reports a refused piece only as a general write
    // error, which would hide the reason.
    if (!assembler.error().empty()) return Failure(assembler.error());
    if (code == CURLE_OUT_OF_MEMORY) return Failure("Out of memory", 0);
    // From here the progress made picks the message: a complete head means the body failed, a
    // request already sent means the answer failed, and otherwise connecting or sending did.
    if (assembler.head_complete()) return Failure("WinHttpQueryDataAvailable error: %d ", code);
    // Stays 0 when the failure came before any request bytes went out, as with an unknown host or
    // a failed TLS handshake.
    long request_size = 0;
    lib.easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_size);
    if (request_size > 0) return Failure("WinHttpReceiveResponse error: %d ", code);
    return Failure("WinHttpSendRequest error: %d", code);
  }
  EventHttpResult result;
  // Completed means that an answer arrived, not that the server accepted the event: libcurl is not
  // told to fail on HTTP errors, so a 404 or 500 gets here too.
  result.completed = true;
  result.response = assembler.TakeResponse();
  return result;
}

}  // namespace zq::platform
