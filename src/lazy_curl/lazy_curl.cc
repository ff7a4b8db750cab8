/*
 * Loads libcurl at run time and hands out a table of its functions. LoadCurl runs Load once and
 * keeps the outcome, success or failure; Load opens the library, resolves the names and then runs
 * the global initialisation. The deleters reach libcurl through the same table.
 */
#include "lazy_curl/lazy_curl.h"

#include <dlfcn.h>

#include <cstdio>

namespace zq::lazy_curl {
namespace {

struct LoadResult {
  CurlFunctions functions{};
  // Set as the last step of Load, so a table with slots still null is not handed out.
  bool loaded = false;
  std::string error;
};

// Resolves |name| into |slot|; false, with the reason, when it is missing.
template <typename Function>
bool Resolve(void* library, const char* name, Function* slot, std::string* error) {
  *slot = reinterpret_cast<Function>(dlsym(library, name));
  if (*slot == nullptr) *error = std::string(ZQ_CURL_SONAME " has no ") + name;
  return *slot != nullptr;
}

LoadResult Load() {
  LoadResult result;
  // Never unloaded: handles and libcurl's global state live until exit.
  void* library = dlopen(ZQ_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, from which no std::string can be built.
    const char* reason = dlerror();
    result.error = std::string("cannot load " ZQ_CURL_SONAME ": ") + (reason ? reason : "unknown");
    return result;
  }
  CurlFunctions& f = result.functions;
  CURLcode (*global_init)(long) = nullptr;
  std::string& error = result.error;
  // The chain stops at the first name that is missing, and the error names that one. global_init
  // stays out of the table because it is called only here.
  if (!Resolve(library, "curl_global_init", &global_init, &error) ||
      !Resolve(library, "curl_easy_init", &f.easy_init, &error) ||
      !Resolve(library, "curl_easy_setopt", &f.easy_setopt, &error) ||
      !Resolve(library, "curl_easy_perform", &f.easy_perform, &error) ||
      !Resolve(library, "curl_easy_getinfo", &f.easy_getinfo, &error) ||
      !Resolve(library, "curl_easy_cleanup", &f.easy_cleanup, &error) ||
      !Resolve(library, "curl_easy_strerror", &f.easy_strerror, &error) ||
      !Resolve(library, "curl_slist_append", &f.slist_append, &error) ||
      !Resolve(library, "curl_slist_free_all", &f.slist_free_all, &error) ||
      !Resolve(library, "curl_version_info", &f.version_info, &error)) {
    return result;
  }
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    char text[256];
    // easy_strerror works at this point because the chain above has already resolved it.
    std::snprintf(text, sizeof text, "curl_global_init: %s (0x%lx)", f.easy_strerror(code),
                  static_cast<unsigned long>(code));
    error = text;
    return result;
  }
  result.loaded = true;
  return result;
}

}  // namespace

const CurlFunctions* LoadCurl(std::string* error) {
  // C++ initialises a static local once, even when threads race to it; the others wait. A failed
  // load is kept too and is not tried again.
  static const LoadResult result = Load();
  if (!result.loaded && error != nullptr) *error = result.error;
  return result.loaded ? &result.functions : nullptr;
}

// The result is used without a null check: a handle is made through a loaded table, and
// std::unique_ptr does not call its deleter for a null pointer.
void EasyHandleDeleter::operator()(CURL* handle) const { LoadCurl()->easy_cleanup(handle); }

void HeaderListDeleter::operator()(curl_slist* list) const { LoadCurl()->slist_free_all(list); }

}  // namespace zq::lazy_curl
