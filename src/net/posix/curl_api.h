#pragma once
// libcurl, loaded on the first HTTP request rather than linked: the program starts without it and
// the libraries it pulls in. curl/curl.h serves only for types and constants; every function the
// client calls is looked up once into this table. Any thread.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/library.h"

namespace nimbra::net::detail {

struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  const char* (*multi_strerror)(CURLMcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;

  std::unique_ptr<platform::SharedLibrary> library;  // keeps the functions valid
};

// The names tried in turn: the usual build, then the one on GnuTLS, which has the same interface.
inline const std::vector<std::string> CURL_LIBRARY_NAMES = {"libcurl.so.4", "libcurl-gnutls.so.4"};

// Loads the first of `names` that exports every function of the table (nothing initialised yet).
// On failure the table is empty and the result says why, naming each library tried.
std::string load_curl_api(CurlApi& api, const std::vector<std::string>& names);

// The process's table, loaded and globally initialised on first use (thread-safe). Throws NetError
// (Other) when libcurl cannot be loaded, the same failure on every call.
const CurlApi& curl();

}  // namespace nimbra::net::detail
