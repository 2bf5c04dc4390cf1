#pragma once
// The HTTP client library, loaded when the first request is made rather than with the program: it
// and what it brings (TLS, LDAP, SSH and the rest) cost a first launch some 30 ms of loading on
// the way to its first window, while the first request comes from a worker once the window is
// being made.
#include <curl/curl.h>

#include "host/result.hpp"

namespace host::updater {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loaded and initialised once, then kept for the life of the process; why not, when it cannot be.
Result<const CurlLibrary*> curl_library();

}  // namespace host::updater
