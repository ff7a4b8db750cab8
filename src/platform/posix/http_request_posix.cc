#include "platform/http_request.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lazy_curl/lazy_curl.h"

namespace zq::platform {
namespace {

// "<operation>: <curl's text> (0x<code>)".
std::string DescribeCurlError(const lazy_curl::CurlFunctions& curl, const char* operation,
                              CURLcode code) {
  char text[256];
  std::snprintf(text, sizeof text, "%s: %s (0x%lx)", operation, curl.easy_strerror(code),
                static_cast<unsigned long>(code));
  return text;
}

// Hands the body to curl; every piece becomes one chunk of a chunked body.
std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* stream) {
  const std::size_t wanted = std::min(size * count, kHttpChunkSize);
  const std::int64_t got =
      static_cast<BodyStream*>(stream)->Read(reinterpret_cast<std::uint8_t*>(buffer), wanted);
  if (got < 0) return CURL_READFUNC_ABORT;
  return static_cast<std::size_t>(got);
}

// What the answer brought so far: the status line of its last head (a
// "100 Continue" head comes before the final one) and whether it was
// well-formed, the size of all its heads, and its body. A piece past a limit
// is refused, which makes libcurl end the transfer.
struct Answer {
  bool status_seen = false;
  std::optional<int> status;
  std::size_t head_bytes = 0;
  std::string body;
  std::string refusal;  // the message once a piece was refused
};

std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* out) {
  auto* answer = static_cast<Answer*>(out);
  const std::string_view line(data, size * count);
  answer->head_bytes += line.size();
  if (answer->head_bytes > kMaxHttpResponseHeadBytes) {
    answer->refusal = HttpResponseOverLimitMessage("head", kMaxHttpResponseHeadBytes);
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    answer->status_seen = true;
    answer->status = ParseHttpStatusLine(line);
  }
  return line.size();
}

std::size_t AppendResponse(char* data, std::size_t size, std::size_t count, void* out) {
  auto* answer = static_cast<Answer*>(out);
  if (size * count > kMaxHttpResponseBodyBytes - answer->body.size()) {
    answer->refusal = HttpResponseOverLimitMessage("body", kMaxHttpResponseBodyBytes);
    return 0;
  }
  answer->body.append(data, size * count);
  return size * count;
}

// Adds |line| to |list|; false when curl could not.
bool AppendHeader(const lazy_curl::CurlFunctions& curl,
                  std::unique_ptr<curl_slist, lazy_curl::HeaderListDeleter>* list,
                  const std::string& line) {
  curl_slist* extended = curl.slist_append(list->get(), line.c_str());
  if (extended == nullptr) return false;
  list->release();
  list->reset(extended);
  return true;
}

}  // namespace

std::string HttpUserAgent() {
  const lazy_curl::CurlFunctions* functions = lazy_curl::LoadCurl();
  const curl_version_info_data* curl =
      functions != nullptr ? functions->version_info(CURLVERSION_NOW) : nullptr;
  std::optional<FileVersion> library;
  if (curl != nullptr && curl->version != nullptr) library = ParseVersionNumbers(curl->version);
  std::optional<FileVersion> system;
  struct utsname names {};
  if (uname(&names) == 0) system = ParseVersionNumbers(names.release);
  return FormatUserAgent(library, system, false);
}

bool ExecuteHttpRequest(const HttpRequest& request, std::string* response_body,
                        std::vector<std::string>* errors) {
  std::string load_error;
  const lazy_curl::CurlFunctions* functions = lazy_curl::LoadCurl(&load_error);
  if (functions == nullptr) {
    errors->push_back(load_error);
    return false;
  }
  const lazy_curl::CurlFunctions& lib = *functions;
  std::unique_ptr<CURL, lazy_curl::EasyHandleDeleter> curl(lib.easy_init());
  if (!curl) {
    errors->push_back("curl_easy_init: failed");
    return false;
  }
  const long timeout_ms = static_cast<long>(request.timeout_seconds * 1000);
  const std::string url(UrlWithoutFragment(request.url));
  const std::string user_agent = HttpUserAgent();

  std::unique_ptr<curl_slist, lazy_curl::HeaderListDeleter> headers;
  std::optional<curl_off_t> fixed_length;
  bool headers_ok = true;
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Length") {
      fixed_length = std::strtoll(value.c_str(), nullptr, 10);
      continue;  // curl writes the line itself
    }
    headers_ok = headers_ok && AppendHeader(lib, &headers, name + ": " + value);
  }
  if (!fixed_length) headers_ok = headers_ok && AppendHeader(lib, &headers, "Transfer-Encoding: chunked");
  // The same head as the Windows client sends: no Accept, no 100-continue.
  headers_ok = headers_ok && AppendHeader(lib, &headers, "Accept:") && AppendHeader(lib, &headers, "Expect:");
  if (!headers_ok) {
    errors->push_back("curl_slist_append: out of memory");
    return false;
  }

  CURL* handle = curl.get();
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = lib.easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Sending or receiving that stalls for the time-out ends the request.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
  if (request.total_timeout_seconds > 0) {
    set(CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(request.total_timeout_seconds * 1000)));
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body != nullptr) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &ReadBody);
    set(CURLOPT_READDATA, request.body);
    set(CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
    if (fixed_length) set(CURLOPT_POSTFIELDSIZE_LARGE, *fixed_length);
  }
  Answer answer;
  set(CURLOPT_WRITEFUNCTION, &AppendResponse);
  set(CURLOPT_WRITEDATA, &answer);
  set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  set(CURLOPT_HEADERDATA, &answer);
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0') {
    set(CURLOPT_CAINFO, ca_file);
  }
  if (code != CURLE_OK) {
    errors->push_back(DescribeCurlError(lib, "curl_easy_setopt", code));
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  code = lib.easy_perform(handle);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!answer.refusal.empty()) {
    errors->push_back(answer.refusal);
    return false;
  }
  // The total time, not a phase's, ran out (libcurl's clock may end it a
  // few milliseconds before this one's).
  if (code == CURLE_OPERATION_TIMEDOUT && request.total_timeout_seconds > 0 &&
      took.count() >= request.total_timeout_seconds - 0.25) {
    errors->push_back(HttpRequestTotalTimeoutMessage(request.total_timeout_seconds) + " (" +
                      DescribeCurlError(lib, "curl_easy_perform", code) + ")");
    return false;
  }
  if (code != CURLE_OK) {
    errors->push_back(DescribeCurlError(lib, "curl_easy_perform", code));
    return false;
  }
  long status = 0;
  code = lib.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    errors->push_back(DescribeCurlError(lib, "curl_easy_getinfo", code));
    return false;
  }
  // libcurl reads some malformed status lines as "200"; WinHTTP refuses them.
  if (!answer.status_seen || answer.status != status) {
    errors->push_back("invalid HTTP status line");
    return false;
  }
  if (!IsAcceptedHttpStatus(status)) {
    errors->push_back("HTTP status " + std::to_string(status));
    return false;
  }
  *response_body = std::move(answer.body);
  return true;
}

}  // namespace zq::platform
