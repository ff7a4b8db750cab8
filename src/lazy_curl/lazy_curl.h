// libcurl, loaded when a program first needs it rather than when it starts.
// A program linked with libcurl loads some thirty libraries at start (TLS,
// Kerberos, LDAP, SSH, IDN, ...) and runs their initialisers: on a 2-core
// machine that is 10 to 15 ms, which the reporter would spend while the
// crashed application waits, for requests it only makes after the release.
#ifndef ZQ_LAZY_CURL_LAZY_CURL_H_
#define ZQ_LAZY_CURL_LAZY_CURL_H_

#include <curl/curl.h>

#include <string>

namespace zq::lazy_curl {

// The libcurl functions that this project calls, with libcurl's signatures.
struct CurlFunctions {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_version_info_data* (*version_info)(CURLversion);
};

// libcurl's functions. The first call loads the library (dlopen of the
// soname the build found, searched as the loader searches) and runs
// curl_global_init; every later call, from any thread, returns the same
// table. nullptr when the library cannot be loaded, lacks a function or
// fails to initialise; then |error|, when given, says why, and so does every
// later call.
const CurlFunctions* LoadCurl(std::string* error = nullptr);

// Deleters for std::unique_ptr of libcurl's handles (the library is loaded
// when they hold one).
struct EasyHandleDeleter {
  void operator()(CURL* handle) const;
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const;
};

}  // namespace zq::lazy_curl

#endif  // ZQ_LAZY_CURL_LAZY_CURL_H_
