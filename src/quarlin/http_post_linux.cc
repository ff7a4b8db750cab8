#include "quarlin/http_post.h"

#include <memory>

#include "lazy_curl/lazy_curl.h"

namespace quarlin::internal {
namespace {

// The bytes of the answer so far; a piece past its limit ends the transfer.
struct AnswerSize {
  std::size_t head = 0;
  std::size_t body = 0;
};

std::size_t CountHead(char*, std::size_t size, std::size_t count, void* user) {
  std::size_t& head = static_cast<AnswerSize*>(user)->head;
  head += size * count;
  return head <= kMaxResponseHeadBytes ? size * count : 0;
}

// The body is not needed: counted, then dropped.
std::size_t CountBody(char*, std::size_t size, std::size_t count, void* user) {
  std::size_t& body = static_cast<AnswerSize*>(user)->body;
  body += size * count;
  return body <= kMaxResponseBodyBytes ? size * count : 0;
}

}  // namespace

bool HttpPost(const std::string& url, const std::string& content_type, const std::string& body) {
  const zq::lazy_curl::CurlFunctions* functions = zq::lazy_curl::LoadCurl();
  if (functions == nullptr) return false;
  const zq::lazy_curl::CurlFunctions& lib = *functions;
  const std::unique_ptr<CURL, zq::lazy_curl::EasyHandleDeleter> curl(lib.easy_init());
  if (!curl) return false;
  // "Expect:" keeps libcurl from waiting for "100 Continue" before a large body.
  curl_slist* headers = lib.slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  if (headers != nullptr) headers = lib.slist_append(headers, "Expect:");
  const std::unique_ptr<curl_slist, zq::lazy_curl::HeaderListDeleter> header_list(headers);
  if (!header_list) return false;
  CURL* handle = curl.get();
  lib.easy_setopt(handle, CURLOPT_URL, url.c_str());
  lib.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  lib.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Called from the worker thread: no signals for time-outs.
  lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  AnswerSize answer;
  lib.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CountHead);
  lib.easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
  lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CountBody);
  lib.easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  if (lib.easy_perform(handle) != CURLE_OK) return false;
  long status = 0;
  lib.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

}  // namespace quarlin::internal
