#pragma once
// What every libcurl client of the till shares: the process-wide set-up,
// which libcurl does not make thread-safe and which must run once whichever
// client is first, and owners that free an easy handle or a header list.
// Header-only, so only the layers that use libcurl link it.
#include <curl/curl.h>

#include <mutex>

namespace tavolin {

inline void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace tavolin
