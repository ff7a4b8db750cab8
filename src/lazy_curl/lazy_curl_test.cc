/*
 * Checks that libcurl enters the process with the first LoadCurl call and not before, then uses
 * the table for one request that is meant to fail.
 */
#include "lazy_curl/lazy_curl.h"

#include <link.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zq::lazy_curl {
namespace {

// Whether an object whose file name contains "libcurl" is loaded.
bool CurlIsLoaded() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name != nullptr && std::string(info->dlpi_name).find("libcurl") != std::string::npos) {
          *static_cast<bool*>(out) = true;
        }
        // Zero tells dl_iterate_phdr to go on to the next loaded object.
        return 0;
      },
      &found);
  return found;
}

TEST(LazyCurl, LoadsOnlyOnFirstUseAndThenServesEveryCall) {
  // Holds only while nothing in this process has called LoadCurl, since the library is never
  // unloaded.
  ASSERT_FALSE(CurlIsLoaded()) << "this program loaded libcurl at its start";
  std::string error;
  const CurlFunctions* curl = LoadCurl(&error);
  ASSERT_NE(curl, nullptr) << error;
  EXPECT_TRUE(CurlIsLoaded());
  EXPECT_EQ(LoadCurl(), curl);
  const curl_version_info_data* version = curl->version_info(CURLVERSION_NOW);
  ASSERT_NE(version, nullptr);
  EXPECT_NE(std::string(version->version), "");
  std::unique_ptr<CURL, EasyHandleDeleter> handle(curl->easy_init());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(curl->easy_setopt(handle.get(), CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  // The L suffix matters: a variadic call does not convert to the expected type, and libcurl reads
  // a long here.
  EXPECT_EQ(curl->easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT_MS, 2000L), CURLE_OK);
  // Relies on nothing listening on port 1 of the local machine, so that the connection is refused.
  EXPECT_EQ(curl->easy_perform(handle.get()), CURLE_COULDNT_CONNECT);
  EXPECT_NE(std::string(curl->easy_strerror(CURLE_COULDNT_CONNECT)), "");
}

}  // namespace
}  // namespace zq::lazy_curl
