/*
 * Runs one blocking libcurl GET through functions that LoadCurl provides at run time. Curl hands
 * the body to WriteBody chunk by chunk and calls Progress in between; both reach the caller's
 * limits through one Transfer on DownloadToFile's stack. WriteBody also leaves there why it
 * stopped, which DownloadToFile reads once the request is over to choose the result and its
 * message.
 */
#include "collector/symbol_download.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lazy_curl/lazy_curl.h"

namespace zq::collector {
namespace {

struct Transfer {
  int fd;
  const DownloadLimits* limits;
  std::uint64_t written = 0;
  bool too_large = false;
  int write_error = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t length = size * count;
  // Subtracting cannot wrap, since written grows only by lengths that passed this test. With
  // max_bytes 100 and 90 written, a chunk of 10 passes and one of 11 fails. Returning less than
  // the chunk's length makes curl abort.
  if (length > transfer->limits->max_bytes - transfer->written) {
    transfer->too_large = true;
    return 0;
  }
  for (size_t done = 0; done < length;) {
    const ssize_t n = write(transfer->fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so ENOSPC stands in to keep write_error nonzero.
      transfer->write_error = n < 0 ? errno : ENOSPC;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  transfer->written += length;
  return length;
}

int Progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(context);
  return transfer->limits->cancel != nullptr && transfer->limits->cancel->load() ? 1 : 0;
}

}  // namespace

DownloadResult DownloadToFile(const std::string& url, int fd, const DownloadLimits& limits,
                              std::uint64_t* bytes, std::string* why) {
  *bytes = 0;
  std::string error;
  const lazy_curl::CurlFunctions* curl = lazy_curl::LoadCurl(&error);
  if (curl == nullptr) {
    *why = "cannot download " + url + ": " + error;
    return DownloadResult::kFailed;
  }
  std::unique_ptr<CURL, lazy_curl::EasyHandleDeleter> handle(curl->easy_init());
  if (!handle) {
    *why = "cannot download " + url + ": curl_easy_init failed";
    return DownloadResult::kFailed;
  }
  Transfer transfer{fd, &limits};
  CURL* h = handle.get();
  CURLcode code = CURLE_OK;
  // The first option that fails skips the later ones and the request, and its code is reported
  // below. Values reach a variadic function with their own type, hence the long literals.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl->easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout_ms));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout_ms));
  set(CURLOPT_WRITEFUNCTION, &WriteBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_XFERINFOFUNCTION, &Progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_USERAGENT, "zq_crash_collector");
  if (code == CURLE_OK) code = curl->easy_perform(h);
  *bytes = transfer.written;
  long status = 0;
  curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The callback's own reasons are tested before code, as curl would report both only as a write
  // error.
  if (transfer.too_large) {
    *why = url + ": more than " + std::to_string(limits.max_bytes) + " bytes";
    return DownloadResult::kFailed;
  }
  if (transfer.write_error != 0) {
    *why = url + ": cannot write the download: " + std::strerror(transfer.write_error);
    return DownloadResult::kFailed;
  }
  if (code != CURLE_OK) {
    *why = url + ": " + curl->easy_strerror(code);
    return DownloadResult::kFailed;
  }
  // Curl is not told to fail on HTTP errors, so the body of an error answer has already gone to fd
  // and is counted in bytes.
  if (status == 404 || status == 410) {
    *why = url + ": HTTP " + std::to_string(status);
    return DownloadResult::kNotFound;
  }
  if (status < 200 || status > 299) {
    *why = url + ": HTTP " + std::to_string(status);
    return DownloadResult::kFailed;
  }
  return DownloadResult::kOk;
}

}  // namespace zq::collector
