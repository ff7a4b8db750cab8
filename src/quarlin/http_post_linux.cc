#include "quarlin/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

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
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                &curl_easy_cleanup);
  if (!curl) return false;
  // "Expect:" keeps libcurl from waiting for "100 Continue" before a large body.
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(
      headers, &curl_slist_free_all);
  if (!header_list) return false;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Called from the worker thread: no signals for time-outs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  AnswerSize answer;
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CountHead);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CountBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  if (curl_easy_perform(handle) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

}  // namespace quarlin::internal
